// What the HTTP cameras' reporters and monitors need of the application around them: the
// table of readings they keep, the camera host of a slot, whether a slot's camera is being
// recorded (to its card, or through an NDI recording), and the page's events. The
// application state implements it; the monitors know nothing else of it.
#pragma once

#include "camera_http/monitor/camera_readings.hpp"
#include "core/runtime.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

class CameraDesk {
public:
    virtual ~CameraDesk() = default;
    // The readings of the eight slots, behind their tables' locks.
    virtual CameraReadings& camera_readings() = 0;
    // The trimmed host of slot `index` when it is an enabled camera with the HTTP
    // interface and a host; nothing for any other slot and for an index of 8 or more.
    virtual Async<std::optional<std::string>> camera_host(std::size_t index) = 0;
    // The camera of slot `index` records to its card.
    virtual bool records_to_card(std::size_t index) = 0;
    // Slot `index` is armed for the NDI recording that runs.
    virtual bool recorded_through_ndi(std::size_t index) = 0;
    // Sends an event with its JSON payload to the page.
    virtual void emit_camera_event(std::string_view name, std::string payload_json) = 0;
};

}  // namespace kelmar
