// OBS messages: any sequence of texts (one per line of the input) is handled by one
// session without a crash; every frame the session asks to send is a JSON object with a
// known op, request ids count up from 1, and published states are program or preview.
#include "fuzz_check.hpp"
#include "tally/obs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ObsSession session;
    session.password = "pw";
    std::uint64_t last_id = 0;
    while (!input.empty()) {
        const auto nl = input.find('\n');
        const auto text = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        for (const auto& step : obs_handle_message(session, text)) {
            if (step.kind == ObsAction::Kind::send) {
                const auto frame = nlohmann::json::parse(step.text, nullptr, false);
                FUZZ_CHECK(frame.is_object() && frame.contains("op"), step.text);
                const int op = frame["op"].get<int>();
                FUZZ_CHECK(op == 1 || op == 6, step.text);
                if (op == 6) {
                    const std::string id = frame["d"]["requestId"];
                    FUZZ_CHECK(id == "kelmar-" + std::to_string(++last_id), id);
                }
            } else if (step.kind == ObsAction::Kind::publish) {
                for (const auto& [name, state] : step.states) FUZZ_CHECK(state != TallyState::off, name);
            }
        }
        FUZZ_CHECK(session.request_counter == last_id);
    }
    return 0;
}
