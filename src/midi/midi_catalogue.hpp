// The 49 actions a MIDI control can be bound to, with the texts the page shows for them.
// The order is the order in which the action task tries the bindings, and the position
// of an action is what the task acts on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

struct MidiCatalogueEntry {
    std::string key;    // the action key of a MidiControlMap
    std::string label;
    std::string group;
    std::string hint;   // the kind of control the action expects
};

inline constexpr std::size_t kMidiActionCount = 49;

// Positions the action task gives meaning to.
namespace midi_action {
inline constexpr std::size_t pan_axis = 0, tilt_axis = 1, zoom_axis = 2, focus_axis = 3;
inline constexpr std::size_t focus_position = 4, zoom_position = 5;
inline constexpr std::size_t pan_left = 6, pan_right = 7, tilt_up = 8, tilt_down = 9;
inline constexpr std::size_t zoom_tele = 10, zoom_wide = 11, focus_near = 12, focus_far = 13;
inline constexpr std::size_t home = 14, one_push_af = 15, toggle_af = 16;
inline constexpr std::size_t first_recall = 17, first_store = 33;  // preset 1 of each sixteen
}  // namespace midi_action

const std::array<MidiCatalogueEntry, kMidiActionCount>& midi_action_catalogue();

// [{"key", "label", "group", "hint"}, ...] in catalogue order.
nlohmann::ordered_json midi_catalogue_to_value();

}  // namespace kelmar
