// WS-Discovery answers: any datagram is read or refused (never a document type
// declaration, never more than one datagram's worth); an accepted answer always gives an
// onvif finding for the sender, with a name that is valid UTF-8 text.
#include "discover/discover.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr Ipv4 sender = 0x0A4D0005;  // 10.77.0.5
    auto f = parse_ws_discovery_answer(text, sender);
    if (f) {
        FUZZ_CHECK(f->address == sender);
        FUZZ_CHECK(f->match.kind == ProtocolKind::onvif);
        FUZZ_CHECK(f->match.visca_transport == ViscaTransport::encapsulatedUDP);
        FUZZ_CHECK(f->match.detail == "ONVIF");
        FUZZ_CHECK(kelmar_fuzz::is_utf8(f->name), f->name);
    }
    // A document type declaration in the prolog is always refused.
    std::string_view prolog = text;
    if (prolog.starts_with("<?xml")) {
        const auto end = prolog.find("?>");
        prolog = end == std::string_view::npos ? std::string_view{} : prolog.substr(end + 2);
    }
    while (!prolog.empty() && (prolog[0] == ' ' || prolog[0] == '\t' || prolog[0] == '\r' || prolog[0] == '\n'))
        prolog.remove_prefix(1);
    if (prolog.starts_with("<!DOCTYPE")) FUZZ_CHECK(!f);

    for (std::string_view kind : {"name", "hardware"}) {
        auto v = onvif_scope_value(text, kind);
        if (!v) continue;
        FUZZ_CHECK(kelmar_fuzz::is_utf8(*v), *v);
        FUZZ_CHECK(v->size() <= 3 * text.size());
    }
    // The report of whatever was read is valid JSON text.
    if (f) {
        DiscoveryReport report;
        report.found.push_back(DiscoveredCamera{ipv4_text(f->address), f->name, {f->match}});
        const auto json = discovery_report_to_json(report);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(json));
        FUZZ_CHECK(nlohmann::json::accept(json), json);
    }
    return 0;
}
