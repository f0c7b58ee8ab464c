// What the OBSBOT cameras send and the hosts their URLs are built from: websocket
// messages and setting_info replies are read without fault whatever they hold; a host
// that is taken builds URLs on exactly that host and port, with the path given.
#include "camera_http/client/camera_http.hpp"
#include "camera_http/client/camera_url.hpp"
#include "camera_http/record/camera_record.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto m = parse_record_message(text)) {
        auto again = parse_record_message(nlohmann::json{{"rec", m->recording}, {"rec_time", m->seconds}}.dump());
        FUZZ_CHECK(again && *again == *m);
    }
    if (auto j = reply_json_or_none(text)) {
        (void)card_reading_from_reply(*j);
        const std::string reason = refusal_reason(j);
        FUZZ_CHECK(!reason.empty() || (j->is_object() && j->contains("detail")));
    }

    if (auto host = parse_camera_host(text)) {
        const std::string authority = host->authority();
        FUZZ_CHECK(authority.find_first_of("/?#@\\ \t\r\n") == std::string::npos, authority);
        auto url = camera_http_url(text, "/camera/sdk/record/control");
        FUZZ_CHECK(bool(url), authority);
        FUZZ_CHECK(url->encoded_host_and_port() == authority, std::string(url->buffer()));
        FUZZ_CHECK(url->encoded_path() == "/camera/sdk/record/control", std::string(url->buffer()));
        auto ws = camera_ws_url(text);
        FUZZ_CHECK(ws && ws->encoded_host_and_port() == authority && ws->encoded_path() == "/ws/", authority);
    } else {
        FUZZ_CHECK(!camera_http_url(text, "/"));
    }
    return 0;
}
