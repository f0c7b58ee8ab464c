// How a camera is connected (wired or wireless) and how fast a download from it runs.
// The speed is timed on a script file that the camera's own web page uses: it is the
// largest file every camera serves, so no test file has to be put on the camera.
#pragma once

#include "camera_http/client/camera_http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

// One camera's link.
struct LinkReading {
    std::string medium;      // "eth", "wifi", or empty when it cannot be told
    std::uint32_t mbit_s = 0;  // measured speed, Mbit/s, rounded
    bool gigabit = false;    // the measured rate was above 13,000,000 bytes a second

    bool operator==(const LinkReading&) const = default;
};

// Written as {"medium", "mbitS", "gigabit"} in that order.
template <>
struct JsonWrite<LinkReading> {
    static nlohmann::ordered_json write(const LinkReading& r, JsonForm form);
};

// The medium told by the device facts ("wired_ip", "wireless_ip") for a camera reached at
// `host` (exact text comparison, so a camera reached by name is judged by which of its
// addresses are in use only).
std::string link_medium(const nlohmann::json& device_info, std::string_view host);

// The script path named by the camera's web page ("assets/….js"), or nothing when the
// page names none made only of letters, digits, '-', '.', '/' and '_'.
std::optional<std::string> link_script_path(std::string_view page);

// The reading for a peak rate in bytes a second above zero.
LinkReading link_reading_from_rate(std::string medium, double bytes_per_second);

// Measures the link of the camera at `host`: the medium, then three timed downloads of
// the script; the best rate counts. At most about 30 s. The error text when no attempt
// gave a rate.
Async<Result<LinkReading>> measure_camera_link(std::string host);

namespace link_texts {
inline constexpr std::string_view no_file = "The camera's web page has no file to measure with.";
inline constexpr std::string_view too_small = "The camera's file was too small to measure with.";
inline constexpr std::string_view too_quick = "The measurement was too quick to read.";
inline constexpr std::string_view no_link = "This camera has no link to measure.";
}  // namespace link_texts

}  // namespace kelmar
