// Message texts, the login digest, range answers and clamping, and telemetry decoding.
#include "hcrop_camera/hcrop_camera.hpp"
#include "transport/hcrop.hpp"
#include "transport/hcrop_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelmar;

namespace {

// The digest has to be lower-case hex text. Its letters matter beyond display, because the auth
// value hashes the text of the first digest again.
TEST(HcRopDigest, Md5MatchesTheReferenceValues)
{
    EXPECT_EQ(hcrop_md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hcrop_md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hcrop_md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

// Expected values worked out apart from this code (md5 of "admin:MovieRemote:secret" is
// 4bbdb0b68822e087c78a70bcb98c79f1; the auth value is the md5 of that, a colon and the nonce).
TEST(HcRopDigest, AuthValueIsTheDigestOfTheFirstDigestAndTheNonce)
{
    // The rows change one input at a time: a nonce differing in its last character, an empty
    // nonce, and another realm. Each must give a different result from the first row.
    struct Case {
        const char* realm;
        const char* nonce;
        const char* auth;
    } cases[] = {
        {"MovieRemote", "5f3c9a1e", "41a4396c0fbd270da0b236c15e68ffb9"},
        {"MovieRemote", "5f3c9a1f", "2d13d0cbc5e9aa28078cdedc887b38d5"},
        {"MovieRemote", "", "c4850c3f84f6b37d63622adf1abe2f47"},
        {"P2Cam", "5f3c9a1e", "f5895ea19d1a10c384786547b06180a5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.realm) + "/" + c.nonce);
        EXPECT_EQ(hcrop_auth_value("admin", c.realm, "secret", c.nonce), c.auth);
    }
    // The first row is worked out again through the plain md5 function, which separates an error
    // in the hashing from one in how the parts are joined.
    EXPECT_EQ(hcrop_md5_hex("4bbdb0b68822e087c78a70bcb98c79f1:5f3c9a1e"), "41a4396c0fbd270da0b236c15e68ffb9");
}

// The end mark is looked for after the start mark, so a stray end in front does no harm. Two marks
// with nothing between give an empty text; a missing mark gives no result at all.
TEST(HcRopText, TextBetweenTakesTheFirstStartAndTheNextEnd)
{
    EXPECT_EQ(hcrop_text_between("<a>x</a><a>y</a>", "<a>", "</a>"), "x");
    EXPECT_EQ(hcrop_text_between("<a></a>", "<a>", "</a>"), "");
    EXPECT_EQ(hcrop_text_between("</a><a>z</a>", "<a>", "</a>"), "z");
    EXPECT_EQ(hcrop_text_between("<a>open", "<a>", "</a>"), std::nullopt);
    EXPECT_EQ(hcrop_text_between("nothing", "<a>", "</a>"), std::nullopt);
}

TEST(HcRopText, MessagesFollowTheirTemplatesWithValuesEscaped)
{
    EXPECT_EQ(hcrop_login_message("admin"), "<P2Control><Login>admin</Login></P2Control>");
    // The fixed part is 11 + 7 + 8 + 12 = 38 characters and the name adds 13, which makes 51.
    EXPECT_EQ(hcrop_login_message("kelmar-search").size(), 51u);
    EXPECT_EQ(hcrop_env_query_message("ab12"), "<P2Control><Auth>ab12</Auth><Query Type=\"env\"/></P2Control>");
    // The SessionID element is there but empty, because the camera has not given out an id yet.
    // Both controls travel in one message.
    EXPECT_EQ(hcrop_session_open_message("ab12"),
              "<P2Control><Auth>ab12</Auth><SessionID></SessionID><CamCtl>$Connect:=On</CamCtl>"
              "<CamCtl>$MyName:sRC_AllianceApp</CamCtl></P2Control>");
    EXPECT_EQ(hcrop_control_message("ab12", "77", "$Irs:=2000"),
              "<P2Control><Auth>ab12</Auth><SessionID>77</SessionID><CamCtl>$Irs:=2000</CamCtl></P2Control>");
    // A value can never close its element or the message.
    EXPECT_EQ(hcrop_login_message("a</Login></P2Control>&'\""),
              "<P2Control><Login>a&lt;/Login&gt;&lt;/P2Control&gt;&amp;&apos;&quot;</Login></P2Control>");
    // The session id comes from the camera, yet it is escaped like the values from this side.
    EXPECT_EQ(hcrop_control_message("a", "<x>", "$X:=</CamCtl>"),
              "<P2Control><Auth>a</Auth><SessionID>&lt;x&gt;</SessionID><CamCtl>$X:=&lt;/CamCtl&gt;</CamCtl></P2Control>");
}

TEST(HcRopText, AnswerValueRunsFromThePrefixToTheNextTag)
{
    EXPECT_EQ(hcrop_answer_value("<P2Control><CamCtl>$Irs:1695</CamCtl></P2Control>", "Irs"), "1695");
    // With no tag after it the value runs to the end of the text, which is empty here. That is
    // still an answer, unlike the missing prefix in the next check.
    EXPECT_EQ(hcrop_answer_value("$Irs:", "Irs"), "");
    // The name is matched together with its dollar sign and colon, so Irs is not found inside
    // AIrsSw.
    EXPECT_EQ(hcrop_answer_value("$AIrsSw:On<", "Irs"), std::nullopt);
    EXPECT_EQ(hcrop_answer_value("$AIrsSw:On<", "AIrsSw"), "On");
}

TEST(HcRopRanges, RangeAnswersAndClamping)
{
    // A range needs the leading i and exactly two whole numbers, with spaces round them allowed. A
    // reversed pair is kept as it stands, since putting it right is left to the clamping. The
    // value 99999999999 is above the 32-bit limit of 2147483647 and makes the answer invalid
    // instead of wrapping round.
    struct Case {
        const char* answer;
        std::optional<HcRopRange> range;
    } cases[] = {
        {"i0,255", HcRopRange{0, 255}},
        {"i-30,30", HcRopRange{-30, 30}},
        {"i 10 , 20 ", HcRopRange{10, 20}},
        {"i30,-30", HcRopRange{30, -30}},
        {"0,255", std::nullopt},
        {"i0,x", std::nullopt},
        {"i,5", std::nullopt},
        {"i5", std::nullopt},
        {"i1,2,3", std::nullopt},
        {"i99999999999,1", std::nullopt},
        {"!", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(hcrop_parse_range(c.answer), c.range);
    }

    // No range means no limit. For a reversed pair such as 30, -30 the smaller number acts as the
    // lower bound, so 40 gives 30, -40 gives -30 and 5 stays. A range of one value turns
    // everything into it, and the last row checks the extremes of the type.
    struct Clamp {
        std::optional<HcRopRange> range;
        std::int32_t value, expected;
    } clamps[] = {
        {std::nullopt, 9000, 9000},
        {HcRopRange{0, 255}, -5, 0},
        {HcRopRange{0, 255}, 300, 255},
        {HcRopRange{0, 255}, 17, 17},
        {HcRopRange{-30, 30}, -31, -30},
        {HcRopRange{30, -30}, 40, 30},   // reported the wrong way round
        {HcRopRange{30, -30}, -40, -30},
        {HcRopRange{30, -30}, 5, 5},
        {HcRopRange{7, 7}, 0, 7},
        {HcRopRange{INT32_MIN, INT32_MAX}, INT32_MIN, INT32_MIN},
    };
    for (const auto& c : clamps) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hcrop_clamp_value(c.range, c.value), c.expected);
    }
}

TEST(HcRopText, ReceivedBytesBecomeUtf8WithInvalidSequencesReplaced)
{
    struct Case {
        // The strings are successive reads from one connection. A character may be cut between
        // them, as with C3 at the end of one read and A9 at the start of the next.
        std::vector<std::string> reads;
        std::string text;
    } cases[] = {
        {{"plain"}, "plain"},
        {{"caf\xC3\xA9"}, "caf\xC3\xA9"},
        {{"caf\xC3", "\xA9!"}, "caf\xC3\xA9!"},              // a character split over two reads
        {{"\xE2\x82", "\xAC"}, "\xE2\x82\xAC"},
        {{"a\xFF" "b"}, "a\xEF\xBF\xBD" "b"},                   // never valid
        {{"a\xC3(b"}, "a\xEF\xBF\xBD(b"},                    // broken sequence
        {{"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong form
        {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases) {
        // The carry holds the bytes of an unfinished character between reads, so it has to live as
        // long as the output and be passed to each call. Both begin empty for each case.
        std::string out, carry;
        for (const auto& r : c.reads) utf8_lossy_append(out, carry, r);
        // Bad bytes are replaced one by one: C0 AF gives two replacement characters and ED A0 80
        // gives three. After a broken sequence the next byte is still read, so the bracket behind
        // C3 survives.
        EXPECT_EQ(out, c.text);
        // Each case ends on a complete or rejected sequence, so nothing may be left waiting for a
        // further read.
        EXPECT_TRUE(carry.empty());
    }
}

// ---- telemetry decoding ----------------------------------------------------------

std::uint16_t focus_code(int mantissa, int exponent) { return static_cast<std::uint16_t>((exponent << 12) | mantissa); }

// Decodes into a fresh object, so the fields hold either what this one datagram set or their
// defaults. The test of the counters shares one object instead.
HcRopTelemetry decode(const std::vector<std::uint8_t>& d)
{
    HcRopTelemetry t;
    hcrop_decode_telemetry(d, t);
    return t;
}

TEST(HcRopTelemetryDecode, FullRecordTexts)
{
    using sim::HcRopFullRecord;
    struct Case {
        const char* what;
        HcRopFullRecord rec;
        // Iris is in tenths: 280 reads F28.0 and 28 reads F2.8. The two ends of the 16-bit range
        // are special, 0 for open and 0xFFFF for closed.
        const char* iris;
        // Gain is a signed 16-bit number in dB: 0xFFFD is 65533 - 65536 = -3. With flag 0x40 it is
        // an ISO value in tens, so 80 reads ISO800.
        const char* gain;
        // Mode 0 is off and mode 1 gives 1/speed. Modes 3 and 6 put the fraction behind a point as
        // it is, so 100 and 2 read 1/100.2. Mode 5 is an angle in degrees, and modes 2, 4 and 9
        // show just their number.
        const char* shutter;
        // The number is normally the divisor, with 0 for off: 64 reads 1/64. With flag 0x01 it
        // counts hundredths and is printed with two decimals, so 5 reads 0.05 and not 0.5. The
        // last row sets both flags, 0x41, to show that they act independently.
        const char* nd;
    } cases[] = {
        {"iris 280", {.iris = 280}, "F28.0", "0dB", "OFF", "OFF"},
        {"iris 28", {.iris = 28}, "F2.8", "0dB", "OFF", "OFF"},
        {"iris open", {.iris = 0}, "OPEN", "0dB", "OFF", "OFF"},
        {"iris closed", {.iris = 0xFFFF}, "CLOSE", "0dB", "OFF", "OFF"},
        {"gain 3", {.iris = 16, .gain = 3}, "F1.6", "3dB", "OFF", "OFF"},
        {"gain -3", {.iris = 16, .gain = 0xFFFD}, "F1.6", "-3dB", "OFF", "OFF"},
        {"iso 800", {.iris = 16, .gain = 80, .flags = 0x40}, "F1.6", "ISO800", "OFF", "OFF"},
        {"shutter 1/50", {.shutter_speed = 50, .shutter_mode = 1}, "OPEN", "0dB", "1/50", "OFF"},
        {"shutter 1/59.94", {.shutter_speed = 59, .shutter_mode = 3, .shutter_fraction = 94}, "OPEN", "0dB", "1/59.94", "OFF"},
        {"shutter mode 6", {.shutter_speed = 100, .shutter_mode = 6, .shutter_fraction = 2}, "OPEN", "0dB", "1/100.2", "OFF"},
        {"shutter angle", {.shutter_speed = 180, .shutter_mode = 5, .shutter_fraction = 0}, "OPEN", "0dB", "180.0deg", "OFF"},
        {"shutter mode 2", {.shutter_mode = 2}, "OPEN", "0dB", "mode2", "OFF"},
        {"shutter mode 4", {.shutter_mode = 4}, "OPEN", "0dB", "mode4", "OFF"},
        {"shutter mode 9", {.shutter_mode = 9}, "OPEN", "0dB", "mode9", "OFF"},
        {"nd 1/64", {.nd = 64}, "OPEN", "0dB", "OFF", "1/64"},
        {"nd fraction", {.nd = 25, .flags = 0x01}, "OPEN", "0dB", "OFF", "0.25"},
        {"nd small fraction", {.nd = 5, .flags = 0x01}, "OPEN", "0dB", "OFF", "0.05"},
        {"nd one", {.nd = 100, .flags = 0x41}, "OPEN", "ISO0", "OFF", "1.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = decode(sim::hcrop_full_record(c.rec));
        EXPECT_EQ(t.iris, c.iris);
        EXPECT_EQ(t.gain, c.gain);
        EXPECT_EQ(t.shutter, c.shutter);
        EXPECT_EQ(t.nd, c.nd);
        EXPECT_EQ(t.full_records, 1u);
    }
}

TEST(HcRopTelemetryDecode, FullRecordNumbers)
{
    using sim::HcRopFullRecord;
    struct Case {
        const char* what;
        HcRopFullRecord rec;
        // The code is a 4-bit exponent and a 12-bit mantissa. For the exponents used here the
        // distance is mantissa x 10^(exponent - 14) metres, rounded to centimetres: 35 with 12 is
        // 0.35, and 125 with 11 is 0.125, which rounds to 0.13. The 4 with 11 is 4 mm and becomes
        // 0.
        double focus_m;
        // Same code, but scaled as mantissa x 10^(exponent - 12) millimetres and rounded to a
        // tenth: 1005 with 10 is 10.05, which reads 10.1.
        double focal_mm;
        // Normally both bytes form one number in tens of kelvin: 0x0230 is 560, so 5600. With bit
        // 0 of byte62 set only the low byte counts, in hundreds: 56 gives 5600 and the 0xF0 in the
        // high byte is ignored.
        std::int32_t kelvin;
    } cases[] = {
        {"35 cm", {.focus = focus_code(35, 12)}, 0.35, 0, 0},
        {"2.5 m", {.focus = focus_code(25, 13)}, 2.5, 0, 0},
        {"half rounds away from zero", {.focus = focus_code(125, 11)}, 0.13, 0, 0},
        {"below a centimetre", {.focus = focus_code(4, 11)}, 0.0, 0, 0},
        {"far", {.focus = focus_code(4095, 15)}, 40950, 0, 0},
        {"10 mm", {.focal = focus_code(10, 12)}, 0, 10.0, 0},
        {"100 mm", {.focal = focus_code(100, 12)}, 0, 100.0, 0},
        {"10 m", {.focal = focus_code(1000, 13)}, 0, 10000.0, 0},
        {"10.05 mm", {.focal = focus_code(1005, 10)}, 0, 10.1, 0},
        {"tens of kelvin", {.color_temp_hi = 0x02, .color_temp_lo = 0x30}, 0, 0, 5600},
        {"hundreds of kelvin", {.color_temp_hi = 0xF0, .color_temp_lo = 56, .byte62 = 0x01}, 0, 0, 5600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = decode(sim::hcrop_full_record(c.rec));
        EXPECT_DOUBLE_EQ(t.focus_distance_m, c.focus_m);
        EXPECT_DOUBLE_EQ(t.focal_length_mm, c.focal_mm);
        EXPECT_EQ(t.color_temperature_k, c.kelvin);
    }
}

TEST(HcRopTelemetryDecode, DatagramKindsLengthsAndCounters)
{
    // One object takes all the datagrams in turn, so each check also depends on what came before.
    // Keep the order when adding a step, and adjust the totals at the end.
    HcRopTelemetry t;
    auto feed = [&](const std::vector<std::uint8_t>& d) { hcrop_decode_telemetry(d, t); };

    feed(sim::hcrop_full_record({.iris = 280}));
    ASSERT_EQ(t.iris, "F28.0");
    feed(sim::hcrop_full_record({.iris = 28}, 62));  // one byte short: counted, not decoded
    EXPECT_EQ(t.iris, "F28.0");
    EXPECT_EQ(t.full_records, 1u);
    EXPECT_EQ(t.datagrams_handled, 2u);
    // The length and first byte describe the last datagram received, even when it was too short to
    // decode.
    EXPECT_EQ(t.last_length, 62u);
    EXPECT_EQ(t.last_first_byte, 0x06);

    feed(sim::hcrop_wb_datagram(1, -5, 7, 300));
    EXPECT_EQ(t.selector, "A");
    // The values are signed and wider than a byte, as -5 and 300 show.
    EXPECT_EQ(t.values[0], -5);
    EXPECT_EQ(t.values[1], 7);
    EXPECT_EQ(t.values[2], 300);
    feed(sim::hcrop_wb_datagram(2, 0, 0, 0));
    EXPECT_EQ(t.selector, "B");
    feed(sim::hcrop_wb_datagram(0, 0, 0, 0));
    EXPECT_EQ(t.selector, "PRE");
    // An unknown selector number leaves PRE showing.
    feed(sim::hcrop_wb_datagram(9, 0, 0, 0));
    EXPECT_EQ(t.selector, "PRE");
    auto short_wb = sim::hcrop_wb_datagram(1, 1, 1, 1);
    // The selector in this datagram is 1 and would read A. Cut to 27 bytes it is ignored, so PRE
    // stays.
    short_wb.resize(27);
    feed(short_wb);
    EXPECT_EQ(t.selector, "PRE");

    EXPECT_EQ(t.flag, std::nullopt);
    feed(sim::hcrop_flag_datagram(0));
    EXPECT_EQ(t.flag, true);
    // Only 0 and 1 have a meaning. With 2 the flag keeps its last value, here true.
    feed(sim::hcrop_flag_datagram(2));
    EXPECT_EQ(t.flag, true);
    feed(sim::hcrop_flag_datagram(1));
    EXPECT_EQ(t.flag, false);
    // Two bytes are counted as a datagram but do not touch the flag.
    feed({0x00, 0x00});
    EXPECT_EQ(t.flag, false);

    feed({0x07, 1, 2, 3});
    feed({});  // not a datagram at all
    // Twelve is made up of two full records, one of them short, five white balance datagrams,
    // three flags, the two-byte one and the unknown 0x07. The empty one is left out and does not
    // reset the last length or first byte either.
    EXPECT_EQ(t.datagrams_handled, 12u);
    EXPECT_EQ(t.last_first_byte, 0x07);
    EXPECT_EQ(t.last_length, 4u);
    EXPECT_EQ(t.full_records, 1u);
}

}  // namespace
