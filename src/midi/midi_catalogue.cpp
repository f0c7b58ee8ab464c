#include "midi/midi_catalogue.hpp"

#include <nlohmann/json.hpp>

namespace kelmar {

namespace {

constexpr std::string_view kKnob = "knob \u2014 centre stops";
constexpr std::string_view kFader = "fader \u2014 full travel";
constexpr std::string_view kHeld = "button \u2014 held";

std::array<MidiCatalogueEntry, kMidiActionCount> build_catalogue()
{
    auto entry = [](std::string_view key, std::string_view label, std::string_view group, std::string_view hint) {
        return MidiCatalogueEntry{std::string(key), std::string(label), std::string(group), std::string(hint)};
    };
    std::array<MidiCatalogueEntry, kMidiActionCount> c{
        entry("panAxis", "Pan axis", "Pan / Tilt", kKnob),
        entry("tiltAxis", "Tilt axis", "Pan / Tilt", kKnob),
        entry("zoomAxis", "Zoom axis", "Zoom", kKnob),
        entry("focusAxis", "Focus axis", "Focus", kKnob),
        entry("focusPosition", "Focus position", "Focus", kFader),
        entry("zoomPosition", "Zoom position", "Zoom", kFader),
        entry("panLeft", "Pan left", "Pan / Tilt", kHeld),
        entry("panRight", "Pan right", "Pan / Tilt", kHeld),
        entry("tiltUp", "Tilt up", "Pan / Tilt", kHeld),
        entry("tiltDown", "Tilt down", "Pan / Tilt", kHeld),
        entry("zoomTele", "Zoom tele", "Zoom", kHeld),
        entry("zoomWide", "Zoom wide", "Zoom", kHeld),
        entry("focusNear", "Focus near", "Focus", kHeld),
        entry("focusFar", "Focus far", "Focus", kHeld),
        entry("home", "Home", "Pan / Tilt", "button"),
        entry("onePushAutoFocus", "One-push AF", "Focus", "button"),
        entry("toggleAutoFocus", "Auto focus on/off", "Focus", "button"),
    };
    for (int n = 1; n <= 16; ++n) {
        c[midi_action::first_recall + n - 1] =
            MidiCatalogueEntry{"preset" + std::to_string(n), "Preset " + std::to_string(n), "Presets", "button"};
        c[midi_action::first_store + n - 1] = MidiCatalogueEntry{"storePreset" + std::to_string(n),
                                                                  "Store " + std::to_string(n), "Store Presets",
                                                                  "button \u2014 overwrites"};
    }
    return c;
}

}  // namespace

const std::array<MidiCatalogueEntry, kMidiActionCount>& midi_action_catalogue()
{
    static const auto catalogue = build_catalogue();
    return catalogue;
}

nlohmann::ordered_json midi_catalogue_to_value()
{
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : midi_action_catalogue()) {
        nlohmann::ordered_json o;
        o["key"] = e.key;
        o["label"] = e.label;
        o["group"] = e.group;
        o["hint"] = e.hint;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace kelmar
