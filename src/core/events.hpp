// How the back end tells the page: one named event with a JSON payload to every window.
// A failed delivery is ignored; callers never see an error.
#pragma once

#include <string>
#include <string_view>

namespace kelmar {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is compact JSON text.
    virtual void emit_event(std::string_view name, std::string payload_json) = 0;
};

}  // namespace kelmar
