// ONVIF answers: any body is parsed or refused (never a document type declaration, never
// more than the size cap); the readers of the connect sequence and the polls read or
// refuse it; a service address taken from it is used only on the camera's own host.
#include "fuzz_check.hpp"
#include "transport/onvif.hpp"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

namespace {

void check_tree(const pugi::xml_node& node)
{
    // Walks the document without recursion: cameras choose the depth.
    for (pugi::xml_node n = node.first_child(); n;) {
        FUZZ_CHECK(n.type() != pugi::node_doctype);
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling() && n != node) n = n.parent();
        if (!n || n == node) break;
        n = n.next_sibling();
    }
}

void check_pinned(const std::string& address, std::string_view host, std::string_view expected_host)
{
    auto pinned = onvif_pin_address(address, host);
    if (!pinned) return;
    auto url = boost::urls::parse_absolute_uri(*pinned);
    FUZZ_CHECK(bool(url), *pinned);
    FUZZ_CHECK(url->encoded_host() == expected_host, *pinned);
    FUZZ_CHECK(!url->has_userinfo(), *pinned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = onvif_parse_xml(text);
    if (doc) {
        FUZZ_CHECK(size <= onvif_max_xml_bytes);
        FUZZ_CHECK(bool(doc->document_element()));
        check_tree(*doc);
        if (auto token = onvif_video_source_token(*doc)) (void)xml_escape(*token);
        (void)onvif_find_element(*doc, "Fault");
    }

    auto position = onvif_parse_position(text);
    auto imaging = onvif_parse_imaging(text);
    FUZZ_CHECK(doc || (!position && !imaging));
    if (!position) FUZZ_CHECK(position.error() == "Unreadable reply", position.error());
    if (!imaging) FUZZ_CHECK(imaging.error() == "Unreadable reply", imaging.error());

    for (std::string_view service : {"Device", "Media", "PTZ", "Imaging"}) {
        auto xaddr = onvif_service_xaddr(text, service);
        if (!xaddr) continue;
        FUZZ_CHECK(doc != nullptr);
        check_pinned(*xaddr, "127.0.0.1", "127.0.0.1");
        check_pinned(*xaddr, " cam-1.local ", "cam-1.local");
        check_pinned(*xaddr, "fe80::1", "[fe80::1]");
    }
    return 0;
}
