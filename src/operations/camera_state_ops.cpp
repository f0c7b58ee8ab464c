#include "operations/camera_state_ops.hpp"

#include "channel/executor.hpp"
#include "channel/followups.hpp"
#include "core/strict_json.hpp"
#include "desk/protocol_kinds.hpp"
#include "operations/desk_ops.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace kelmar {

namespace {

CameraSettings settings_of(const ChannelState& s)
{
    return CameraSettings{
        .exposure_auto = s.exposure_auto,
        .shutter_code = s.shutter_code,
        .iso = s.iso,
        .exposure_compensation = s.exposure_compensation,
        .backlight = s.backlight,
        .flicker = s.flicker,
        .wb_mode = s.wb_mode,
        .color_temperature = s.color_temperature,
        .red_gain = s.red_gain,
        .blue_gain = s.blue_gain,
        .rb_red = s.rb_red,
        .rb_blue = s.rb_blue,
        .focus_auto = s.focus_auto,
        .focus_position = s.focus_position,
        .image_style = s.image_style,
        .brightness = s.brightness,
        .contrast = s.contrast,
        .saturation = s.saturation,
        .sharpness = s.sharpness,
        .hue = s.hue,
    };
}

Async<std::vector<std::string>> desk_names(DeskStore& store)
{
    std::vector<std::string> names;
    auto desk = co_await store.desk().lock();
    for (const auto& c : desk->channels) names.push_back(c.name);
    co_return names;
}

// The rest of a recall after the exposure: the action, the stored value, whether it is
// sent for these settings, and the pause after it.
struct RecallStep {
    ActionKind kind;
    bool is_bool;
    std::int32_t (*value)(const CameraSettings&);
    bool (*applies)(const CameraSettings&);
    std::chrono::milliseconds pause;
};

bool always(const CameraSettings&) { return true; }

constexpr std::chrono::milliseconds kShort{80};
const RecallStep kRecallSteps[] = {
    {ActionKind::setWbMode, false, [](const CameraSettings& s) { return s.wb_mode; }, always,
     std::chrono::milliseconds(300)},
    {ActionKind::setColorTemperature, false, [](const CameraSettings& s) { return s.color_temperature; },
     [](const CameraSettings& s) { return s.wb_mode == 3 || s.wb_mode == 5; }, kShort},
    {ActionKind::setFocusAuto, true, [](const CameraSettings& s) { return std::int32_t(s.focus_auto); }, always,
     std::chrono::milliseconds(1200)},
    {ActionKind::setFocusPosition, false, [](const CameraSettings& s) { return s.focus_position; },
     [](const CameraSettings& s) { return !s.focus_auto; }, kShort},
    {ActionKind::setImageStyle, false, [](const CameraSettings& s) { return s.image_style; }, always,
     std::chrono::milliseconds(300)},
    {ActionKind::setBrightness, false, [](const CameraSettings& s) { return s.brightness; }, always, kShort},
    {ActionKind::setContrast, false, [](const CameraSettings& s) { return s.contrast; }, always, kShort},
    {ActionKind::setSaturation, false, [](const CameraSettings& s) { return s.saturation; }, always, kShort},
    {ActionKind::setSharpness, false, [](const CameraSettings& s) { return s.sharpness; }, always, kShort},
    {ActionKind::setHue, false, [](const CameraSettings& s) { return s.hue; }, always,
     std::chrono::milliseconds(0)},
};

Async<bool> wait_until_online(CameraChannel& channel)
{
    for (int check = 0; check < kRecallOnlineChecks; ++check) {
        if (channel_is_online(channel)) co_return true;
        co_await app_clock().sleep(kRecallOnlineCheckPause);
    }
    co_return false;
}

// One camera of a recall; answers whether it was sent.
Async<bool> recall_one_camera(ChannelPtr channel, CameraSettings s)
{
    if (!co_await wait_until_online(*channel)) co_return false;

    PresetExposure exposure{s.exposure_auto, s.shutter_code, s.iso, s.exposure_compensation, s.backlight, s.flicker};
    Async<void> sequence = run_action_sequence(channel, exposure);
    co_await std::move(sequence);

    if (s.wb_mode == 16) {
        // The trim goes into the state only; setWbMode 16 below sends it.
        const RbGainScale& range = protocol_kind_row(clone_channel_config(*channel).protocol_kind).rb_gain;
        channel->with_state([&](ChannelState& st) {
            st.rb_red = std::clamp(s.rb_red, range.lowest, range.highest);
            st.rb_blue = std::clamp(s.rb_blue, range.lowest, range.highest);
        });
    }

    for (const RecallStep& step : kRecallSteps) {
        if (!step.applies(s)) continue;
        const std::int32_t v = step.value(s);
        Action action = step.is_bool ? Action::with_bool(step.kind, v != 0) : Action::with_i32(step.kind, v);
        Async<void> run = run_channel_action(channel, std::move(action));
        co_await std::move(run);
        if (step.pause.count() > 0) co_await app_clock().sleep(step.pause);
    }
    // The status is looked at once, before the sequence: a camera that dropped out
    // meanwhile still counts as sent (each failure is in its channel state).
    co_return true;
}

// Aborts the tasks still running when the recall itself ends early (it was aborted), so
// no camera work outlives the operation.
struct TaskGroup {
    std::vector<TaskHandle> handles;
    ~TaskGroup()
    {
        for (auto& h : handles)
            if (!h.finished()) h.abort();
    }
};

}  // namespace

Async<Result<Desk>> capture_camera_state(const DeskScope& scope)
{
    const std::vector<std::string> names = co_await desk_names(scope.desk);
    std::vector<StoredCamera> cameras;
    for (const auto& channel : scope.channels) {
        auto settings = channel->with_state([](const ChannelState& s) -> std::optional<CameraSettings> {
            if (!channel_is_online(s)) return std::nullopt;
            return settings_of(s);
        });
        if (!settings) continue;
        const std::size_t i = channel->index;
        cameras.push_back(StoredCamera{i + 1, i < names.size() ? names[i] : std::string(), *settings});
    }
    if (cameras.empty()) co_return make_error(std::string(kNothingOnlineToStore));

    Desk copy;
    {
        auto serial = co_await scope.desk.change_lock().lock();
        {
            auto desk = co_await scope.desk.desk().lock();
            desk->camera_state = CameraState{utc_timestamp_now(), std::move(cameras)};
            copy = *desk;
        }
        co_await save_desk_file(scope.desk);
    }
    co_await mark_show_dirty(scope.show);
    scope.emit("desk-reloaded", "null");
    scope.mark(DeskChangeNotice::for_desk());
    co_return copy;
}

Async<Result<CameraRecallReport>> recall_stored_camera_state(const DeskScope& scope)
{
    std::optional<CameraState> stored;
    {
        auto desk = co_await scope.desk.desk().lock();
        stored = desk->camera_state;
    }
    if (!stored) co_return make_error(std::string(kNoCameraStateStored));
    const std::vector<std::string> names = co_await desk_names(scope.desk);

    struct Item {
        std::string label;
        std::shared_ptr<bool> sent = std::make_shared<bool>(false);
    };
    std::vector<Item> items;
    TaskGroup group;
    for (const auto& camera : stored->cameras) {
        if (camera.id == 0 || camera.id > scope.channels.size()) continue;
        const std::size_t slot = camera.id - 1;
        Item item{slot < names.size() ? names[slot] : camera.name};
        ChannelPtr channel = scope.channels[slot];
        auto sent = item.sent;
        group.handles.push_back(spawn_task(
            channel->executor, [](ChannelPtr channel, CameraSettings settings, std::shared_ptr<bool> sent) -> Async<void> {
                Async<bool> recall = recall_one_camera(std::move(channel), std::move(settings));
                *sent = co_await std::move(recall);
            }(channel, camera.settings, sent)));
        items.push_back(std::move(item));
    }
    for (const auto& h : group.handles) co_await h.join();

    CameraRecallReport report;
    for (auto& item : items) (*item.sent ? report.sent : report.skipped).push_back(std::move(item.label));
    co_return report;
}

std::string camera_recall_report_to_json(const CameraRecallReport& report)
{
    nlohmann::ordered_json j;
    j["sent"] = report.sent;
    j["skipped"] = report.skipped;
    return write_json_compact(j);
}

}  // namespace kelmar
