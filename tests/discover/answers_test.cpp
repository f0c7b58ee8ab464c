// The readers of what hosts answer: WS-Discovery messages and answers, ONVIF scopes, the
// HTTP identity answers and VISCA version replies.
#include "discover/discover.hpp"

#include <gtest/gtest.h>

namespace kelmar {
namespace {

using namespace std::chrono_literals;

// The first number of the address is in the highest byte: C0 is 192, A8 is 168, 01 is 1 and 40 is
// 64.
constexpr Ipv4 kSender = 0xC0A80140;  // 192.168.1.64

TEST(WsDiscoveryMessage, MessageIdFromTheClock)
{
    // 2025-01-01T00:00:00Z
    const auto new_year = std::chrono::system_clock::time_point(1735689600s);
    EXPECT_EQ(ws_discovery_message_id(new_year), "c0570000-687e-4057-8000-687ec0570000");
    // A clock before 1970 counts as zero; what remains are the fixed digits 4 and 8 at the head of
    // the third and fourth groups.
    EXPECT_EQ(ws_discovery_message_id(std::chrono::system_clock::time_point(-5s)), "00000000-0000-4000-8000-000000000000");
    // Lower-case digits, zero-filled groups of 8, 4, 4, 4 and 12.
    const std::string id = ws_discovery_message_id(std::chrono::system_clock::time_point(1s + 5ns));
    // The nanosecond count 1000000005 is 3b9aca05 in hexadecimal. It fills the first group, its
    // upper half gives b9a after the 4, its lower half gives a05 after the 8, and the last group
    // repeats it padded to 12 digits.
    EXPECT_EQ(id, "3b9aca05-0000-4b9a-8a05-00003b9aca05");
}

TEST(WsDiscoveryMessage, ProbeText)
{
    const std::string id = "c0570000-687e-4057-8000-687ec0570000";
    const std::string m = ws_discovery_probe_message(id);
    // The size is the 296 characters before the id, the 36 of the id and the 298 after it.
    EXPECT_EQ(m.size(), 630u);
    const auto at = m.find(id);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at, 296u);
    EXPECT_EQ(m.size() - at - id.size(), 298u);
    EXPECT_EQ(m.substr(at - 5, 5), "uuid:");
    EXPECT_TRUE(m.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e=")"));
    EXPECT_NE(m.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    // The first white space after the XML declaration is the one before the first attribute, so no
    // line break or indent separates the declaration from the envelope.
    EXPECT_EQ(m.find_first_of(" \n\r\t", m.find("?>")), m.find(" xmlns:e"));
    // The answer reader reads the probe as a message with no service address.
    EXPECT_FALSE(parse_ws_discovery_answer(m, kSender));
}

// Builds an answer with one match. Empty types leave the element out, while empty addresses or
// scopes still give an empty element, so the two situations can be tested apart.
std::string answer(std::string_view types, std::string_view xaddrs, std::string_view scopes)
{
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Body><d:ProbeMatches><d:ProbeMatch>)";
    if (!types.empty()) out += "<d:Types>" + std::string(types) + "</d:Types>";
    out += "<d:Scopes>" + std::string(scopes) + "</d:Scopes>";
    out += "<d:XAddrs>" + std::string(xaddrs) + "</d:XAddrs>";
    out += "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
    return out;
}

constexpr std::string_view kScopes =
    "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/X1";
constexpr std::string_view kTypes = "tds:Device dn:NetworkVideoTransmitter";

TEST(WsDiscoveryAnswer, PortNameAndAcceptance)
{
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;  // nothing: no finding
        // The hardware scope is used when there is no name scope. A name scope that is present but
        // empty still wins and gives an empty name.
        std::string name;
    };
    const Case cases[] = {
        {answer(kTypes, "http://192.168.1.64/onvif/device_service", kScopes), 80, "Front Door"},
        {answer(kTypes, "http://192.168.1.64:8080/onvif/device_service", kScopes), 8080, "Front Door"},
        {answer(kTypes, "http://192.168.1.64:/onvif/device_service", kScopes), 80, "Front Door"},
        {answer(kTypes, "http://192.168.1.64:80a/onvif/device_service", kScopes), 80, "Front Door"},
        {answer(kTypes, "http://192.168.1.64:65536/x", kScopes), 80, "Front Door"},
        {answer(kTypes, "http://[fe80::1]:8000/x", kScopes), 8000, "Front Door"},
        {answer(kTypes, "https://192.168.1.64/onvif http://192.168.1.64:81/onvif", kScopes), 81, "Front Door"},
        {answer(kTypes, "https://192.168.1.64/onvif", kScopes), {}, ""},
        {answer(kTypes, "HTTP://192.168.1.64/onvif", kScopes), {}, ""},
        {answer(kTypes, "", kScopes), {}, ""},
        {answer("", "http://10.0.0.1/onvif", kScopes), 80, "Front Door"},            // no Types: accepted
        {answer("tds:Printer", "http://10.0.0.1/onvif", kScopes), {}, ""},
        {answer("xx:NetworkVideoTransmitterX", "http://10.0.0.1/onvif", kScopes), 80, "Front Door"},
        {answer(kTypes, "http://10.0.0.1/onvif", "onvif://www.onvif.org/hardware/X1"), 80, "X1"},
        {answer(kTypes, "http://10.0.0.1/onvif", "onvif://www.onvif.org/name/ onvif://www.onvif.org/hardware/X1"), 80, ""},
        {answer(kTypes, "http://10.0.0.1/onvif", "onvif://www.onvif.org/location/x"), 80, ""},
        // XML texts are read as XML: predefined entities and character references.
        {answer(kTypes, "http://10.0.0.1/a?x=1&amp;y=2", "onvif://www.onvif.org/name/A&amp;B%20C"), 80, "A&B C"},
        {answer(kTypes, "http://10.0.0.1/", "onvif://www.onvif.org/name/A&#x20;B"), 80, "A"},
        // Any white space separates service addresses, Unicode's too.
        {answer(kTypes, "ftp://x\u2003http://10.0.0.1:99/", kScopes), 99, "Front Door"},
        {"<d:Types>dn:NetworkVideoTransmitter</d:Types><d:XAddrs>http://10.0.0.1/</d:XAddrs>", {}, ""},  // two roots
        {"not xml at all", {}, ""},
        {"", {}, ""},
        {answer(kTypes, "http://10.0.0.1/onvif", kScopes).substr(0, 200), {}, ""},  // cut short
        // A document type declaration is refused: nothing in it is ever processed.
        {R"(<?xml version="1.0"?><!DOCTYPE e [<!ENTITY n "Evil">]><e><Types>Device</Types><XAddrs>http://10.0.0.1/</XAddrs><Scopes>onvif://www.onvif.org/name/&n;</Scopes></e>)",
         {}, ""},
        // CDATA is text; the element's first child must be text.
        {"<e><Types><![CDATA[Device]]></Types><XAddrs><x/>http://10.0.0.1/</XAddrs></e>", {}, ""},
        {"<e><a:Types xmlns:a='u'><![CDATA[Device]]></a:Types><XAddrs>\nhttp://10.0.0.1:7/\n</XAddrs></e>", 7, ""},
    };
    for (const auto& c : cases) {
        auto f = parse_ws_discovery_answer(c.text, kSender);
        // Compares presence first, so the dereferences below are reached only when both the
        // finding and the expected port exist.
        ASSERT_EQ(f.has_value(), c.port.has_value()) << c.text;
        if (!f) continue;
        EXPECT_EQ(f->match.port, *c.port) << c.text;
        EXPECT_EQ(f->name, c.name) << c.text;
        // The sender's address, never the service address's host.
        EXPECT_EQ(f->address, kSender);
        EXPECT_EQ(f->match, (DiscoveryMatch{ProtocolKind::onvif, *c.port, ViscaTransport::encapsulatedUDP, "ONVIF"}));
    }
}

TEST(WsDiscoveryAnswer, ScopeValues)
{
    // The two escapes are the bytes of one é. The %2 at the end lacks a digit and is kept as
    // written.
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/name/Caf%C3%A9%2", "name"), "Café%2");
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/name/a%zz%4", "name"), "a%zz%4");
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/name/Cam/Room%2F2", "name"), "Cam/Room/2");
    // Escapes are turned into bytes first and the result is then read as UTF-8: FF is invalid and
    // becomes the replacement character, 41 is A.
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/name/%FF%41", "name"), "\uFFFDA");
    // An empty value is still a value; the next check shows that a missing scope gives nothing
    // instead.
    EXPECT_EQ(onvif_scope_value("x onvif://www.onvif.org/hardware/H onvif://www.onvif.org/name/", "name"), "");
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/hardware/H", "name"), std::nullopt);
    EXPECT_EQ(onvif_scope_value("", "name"), std::nullopt);
    // The first piece holding the pattern counts; the value runs to the piece's end.
    EXPECT_EQ(onvif_scope_value("onvif://www.onvif.org/name/A\tonvif://www.onvif.org/name/B", "name"), "A");
}

TEST(ProbeAnswers, AwPowerReply)
{
    // White space is trimmed from the ends first, then the quotes, however many. What is left must
    // be p or P and one digit.
    for (std::string_view yes : {"p1", "p0", "P1", "\"p1\"", "p1\r\n", "  \"\"P3\"  ", "p9"})
        EXPECT_TRUE(is_aw_power_reply(yes)) << yes;
    // The refused "\" p1\"" shows the order: the space inside the quotes is not trimmed again. The
    // whole reply must match, so p10 and a page containing p1 fail.
    for (std::string_view no : {"p10", "er1", "<html><body>p1</body></html>", "", "p", "q1", "pp", "\" p1\"", "p1x"})
        EXPECT_FALSE(is_aw_power_reply(no)) << no;
}

TEST(ProbeAnswers, ObsbotDeviceName)
{
    // In this raw string the escape is left for the JSON reader, which makes it a no-break space;
    // the trimming removes that too.
    EXPECT_EQ(obsbot_device_name(R"({"dev_name":"  Stage Left\u00a0"})"), "Stage Left");
    // A blank name gives an empty text, not nothing, so the answer can still be told from one
    // without the field.
    EXPECT_EQ(obsbot_device_name(R"({"dev_name":"   "})"), "");
    EXPECT_EQ(obsbot_device_name(R"({"other":1})"), std::nullopt);
    EXPECT_EQ(obsbot_device_name(R"({"dev_name":7})"), std::nullopt);
    EXPECT_EQ(obsbot_device_name(R"(["dev_name"])"), std::nullopt);
    EXPECT_EQ(obsbot_device_name("<html></html>"), std::nullopt);
}

TEST(ProbeAnswers, ViscaVersionReply)
{
    using Bytes = std::vector<std::uint8_t>;
    // The fourth byte tells the vendors apart here: 01 gives the Sony text, and 20 below gives
    // plain VISCA.
    const Bytes sony = {0x90, 0x50, 0x00, 0x01, 0x05, 0x11, 0x01, 0x00, 0x02, 0xFF};
    EXPECT_EQ(visca_version_vendor(sony), "Sony-compatible VISCA");
    Bytes other = sony;
    other[2] = 0x00;
    other[3] = 0x20;
    EXPECT_EQ(visca_version_vendor(other), "VISCA");
    Bytes address9 = sony;
    // The low half of the first byte may differ, so 9F is read like 90, while A0 further down
    // changes the high half and is refused.
    address9[0] = 0x9F;
    EXPECT_EQ(visca_version_vendor(address9), "Sony-compatible VISCA");
    EXPECT_EQ(visca_version_vendor(Bytes(sony.begin(), sony.begin() + 8)), std::nullopt);
    // Nine bytes are enough, even without the closing FF; eight are too few.
    EXPECT_EQ(visca_version_vendor(Bytes(sony.begin(), sony.begin() + 9)), "Sony-compatible VISCA");
    Bytes error = sony;
    // The second byte must mark a completed inquiry; with 41 in its place the rest is not read as
    // a version.
    error[1] = 0x41;
    EXPECT_EQ(visca_version_vendor(error), std::nullopt);
    Bytes a0 = sony;
    a0[0] = 0xA0;
    EXPECT_EQ(visca_version_vendor(a0), std::nullopt);

    // The VISCA-over-IP form of the inquiry.
    EXPECT_EQ(visca_ip_version_inquiry(),
              (Bytes{0x01, 0x10, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x81, 0x09, 0x00, 0x02, 0xFF}));
}

}  // namespace
}  // namespace kelmar
