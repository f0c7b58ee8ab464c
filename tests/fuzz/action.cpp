// The Action reader of both front doors (the page's act command and remote-control
// messages): any value is read or refused with a message; the value read from our tree
// and from nlohmann's tree of the same text is the same action; an action written in its
// tagged form reads back to itself; its payload is of the kind's payload type.
#include "core/strict_json.hpp"
#include "desk/action.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using namespace kelmar;

namespace {

std::size_t payload_index(ActionPayload p)
{
    // Index into Action::Value.
    switch (p) {
    case ActionPayload::none: return 0;
    case ActionPayload::boolean: return 1;
    case ActionPayload::i32: return 2;
    case ActionPayload::f64: return 3;
    case ActionPayload::text: return 4;
    case ActionPayload::axis_drive: return 5;
    case ActionPayload::pan_tilt_drive: return 6;
    }
    return 99;
}

nlohmann::json payload_json(const Action& a)
{
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<V, AxisDrive>) return {{"direction", v.direction}, {"speed", v.speed}};
            else if constexpr (std::is_same_v<V, PanTiltDrive>)
                return {{"direction", v.direction}, {"pan", v.pan}, {"tilt", v.tilt}};
            else return v;
        },
        a.value);
}

void check_action(const Action& a)
{
    FUZZ_CHECK(a.index() < kActionKindCount);
    FUZZ_CHECK(a.value.index() == payload_index(action_payload_of(a.kind)));
    const std::string name(action_kind_name(a.kind));
    auto kind = action_variant_of(name);
    FUZZ_CHECK(kind && *kind == a.kind, name);

    // Both written forms read back to the same action.
    nlohmann::json tagged = {{"type", name}, {"value", payload_json(a)}};
    auto back = action_from_value(tagged);
    FUZZ_CHECK(back && *back == a, tagged.dump());
    nlohmann::json pair = nlohmann::json::array({name, payload_json(a)});
    back = action_from_value(pair);
    FUZZ_CHECK(back && *back == a, pair.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parse_json(text);
    if (!tree) return 0;

    auto ours = action_from_value(*tree);
    if (ours) {
        check_action(*ours);
        // The same text through nlohmann's tree: repeated keys count with their last
        // value in both.
        const auto theirs = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(!theirs.is_discarded());
        auto other = action_from_value(theirs);
        FUZZ_CHECK(other && *other == *ours, other ? std::string() : other.error());
    } else {
        FUZZ_CHECK(!ours.error().empty() && !kelmar_fuzz::has_position(ours.error()), ours.error());
    }

    // The payload reader alone, for every kind (a remote-control message holds the
    // payload before its kind is known).
    for (std::size_t k = 0; k < kActionKindCount; ++k) {
        const auto kind = static_cast<ActionKind>(k);
        auto a = read_action_value(kind, *tree);
        if (a) {
            FUZZ_CHECK(a->kind == kind);
            check_action(*a);
            auto held = read_action_content(kind, *tree);
            FUZZ_CHECK(held && *held == *a);
        }
    }
    if (tree->is_string()) (void)action_variant_of(tree->string_value());
    return 0;
}
