// The desk and show readers: whatever reads as a show writes and reads back to the same
// show and opens into a desk of eight slots; whatever reads as a desk is written in the file form (passwords left
// out) and in the page form (passwords in) and reads back to the same desk and the same
// text; normalising gives eight slots and is stable. The single-record readers that the
// commands use are run on the same tree and on each of its parts, and what they read is
// written and read back to the same record.
#include "core/strict_json.hpp"
#include "desk/desk_file.hpp"
#include "desk/desk_json.hpp"
#include "desk/show_file.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kelmar;

namespace {

template <class T, class Write>
void round_trip(const JsonValue& v, Result<T> (*read)(const JsonValue&), Write write)
{
    auto first = read(v);
    if (!first) {
        FUZZ_CHECK(!first.error().empty());
        return;
    }
    const nlohmann::ordered_json written = write(*first);
    auto again = read(JsonValue::from_json(written));
    FUZZ_CHECK(bool(again), again ? std::string() : again.error());
    FUZZ_CHECK(*again == *first, written.dump());
}

void records(const JsonValue& v)
{
    round_trip(v, &read_channel_config, [](const ChannelConfig& c) { return channel_config_to_value(c, true); });
    round_trip(v, &read_desk_speeds, [](const Speeds& s) { return speeds_to_value(s); });
    round_trip(v, &read_desk_tally, [](const TallyConfig& t) { return tally_config_to_value(t, true); });
    round_trip(v, &read_desk_midi_map, [](const MidiControlMap& m) { return midi_map_to_value(m); });
    round_trip(v, &read_desk_control, [](const ControlConfig& c) { return control_config_to_value(c); });
    round_trip(v, &read_midi_binding, [](const MidiBinding& b) { return midi_binding_to_value(b); });
    round_trip(v, &read_camera_state, [](const std::optional<CameraState>& s) {
        return s ? camera_state_to_value(*s) : nlohmann::ordered_json(nullptr);
    });
    for (const auto& m : v.members()) (void)channel_config_field_of(m.key);
}

Desk without_passwords(Desk d)
{
    for (auto& c : d.channels) c.password.clear();
    d.tally.password.clear();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto desk = parse_desk(text)) {
        const std::string file = write_desk_json(*desk);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(file));
        auto from_file = parse_desk(file);
        FUZZ_CHECK(bool(from_file), from_file ? std::string() : from_file.error());
        FUZZ_CHECK(*from_file == without_passwords(*desk), file);
        FUZZ_CHECK(write_desk_json(*from_file) == file, file);

        const std::string page = desk_to_json(*desk);
        auto from_page = parse_desk(page);
        FUZZ_CHECK(bool(from_page), from_page ? std::string() : from_page.error());
        FUZZ_CHECK(*from_page == *desk, page);

        const Desk normal = normalize_channel_slots(*desk);
        FUZZ_CHECK(normal.channels.size() == kChannelCount);
        for (std::size_t i = 0; i < normal.channels.size(); ++i) {
            FUZZ_CHECK(normal.channels[i].id == i + 1);
            FUZZ_CHECK(!is_blank(normal.channels[i].name));
        }
        FUZZ_CHECK(std::find(kViewModes.begin(), kViewModes.end(), normal.view_mode) != kViewModes.end());
        FUZZ_CHECK(normalize_channel_slots(normal) == normal);
    } else {
        FUZZ_CHECK(kelmar_fuzz::has_position(desk.error()), desk.error());
    }

    if (auto show = parse_show_document(text)) {
        const std::string written = write_show_document(*show);
        FUZZ_CHECK(kelmar_fuzz::is_utf8(written));
        auto again = parse_show_document(written);
        FUZZ_CHECK(bool(again), again ? std::string() : again.error());
        FUZZ_CHECK(*again == *show, written);
        FUZZ_CHECK(desk_from_show(*show, default_desk()).channels.size() == kChannelCount);
    } else {
        FUZZ_CHECK(!show.error().empty());
    }

    auto tree = parse_json(text);
    if (!tree) return 0;
    records(*tree);
    // One level down reaches the channel records of a desk and the parts of a channel.
    std::size_t budget = 32;
    auto visit = [&budget](const JsonValue& v) {
        if (budget == 0) return;
        --budget;
        records(v);
    };
    for (const auto& e : tree->elements()) visit(e);
    for (const auto& m : tree->members()) {
        visit(m.value);
        for (const auto& e : m.value.elements()) visit(e);
    }
    return 0;
}
