// The live object of one camera slot. The application holds eight of them for its whole
// life and shares them by reference with every task that works on the camera: the run
// loop, the action executor and its workers, the timed follow-ups, the camera HTTP
// features and the remote-control server.
//
// Locking: every member that several tasks touch is a part that owns its lock
// (channel_parts.hpp) and is reached through its operations: the state and the hold
// record through with_state() and with_held_fields(), the configuration, the VISCA and AW
// slots, the task handles and the maps through Guarded, whose lock is never held across a
// wait. The ONVIF and HC ROP slots (AsyncLocked) and the command lock are asynchronous
// because their holders talk to the camera while holding them. No operation here holds
// two of the channel's locks at once.
//
// Time: every instant of the hold bookkeeping (poll hold-off, timed field holds) is a
// point on app_clock(), so tests that speed the clock up speed the holds up too.
#pragma once

#include "channel/aw_part.hpp"
#include "channel/channel_parts.hpp"
#include "channel/channel_state.hpp"
#include "core/clock.hpp"
#include "core/host_lookup.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desk/action.hpp"
#include "desk/records.hpp"
#include "transport/visca_codec.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmar {

// The connections a channel can hold; each protocol family defines its own.
class ViscaLink;
class OscSocket;
class OnvifSession;
class HcRopSession;
class AwClient;

// The two notifiers every channel calls (the shell installs the real ones). Both must be
// cheap and must not take the channel's state lock: on_recording_stopped is called with
// the state lock held.
using ChannelStateNotifier = std::function<void(std::size_t index, const ChannelState& state)>;
using RecordingStoppedNotifier = std::function<void(std::size_t index)>;

// Keeps poll replies from overwriting commanded values.
struct HeldFields {
    // Kinds whose commanded value awaits its read-back, or whose stepper runs.
    std::set<ViscaInquiry> pending;
    // Poll replies for the kind are not applied before the instant (app_clock()).
    std::map<ViscaInquiry, MonoInstant> held_until;
    // Kinds commanded while an operator interaction is open.
    std::set<ViscaInquiry> touched;
    // Open operator interactions.
    std::uint64_t interactions = 0;
};

// True when `kind` is pending or held until an instant after now. Called on the record
// CameraChannel::with_held_fields hands out.
bool field_is_held(const HeldFields& record, ViscaInquiry kind);

class CameraChannel;
using ChannelPtr = std::shared_ptr<CameraChannel>;

// One connection attempt of a protocol kind: runs until the connection has failed or
// been lost (having set the status), and answers whether it had reached "online".
using ChannelConnection = std::function<Async<bool>(ChannelPtr channel, ChannelConfig config)>;

// The card-record watch of obsbotTail2 channels: started once the VISCA link is online
// (trimmed host, channel), aborted when it is lost and by stop_channel.
using CardRecordWatch = std::function<Async<void>(std::string host, ChannelPtr channel)>;

// Stand-ins that a test gives one channel in place of the engine's own pieces (the
// application leaves them empty): a connection per protocol kind, a card-record watch,
// a shorter exchange deadline for the VISCA links the channel opens, a name resolver
// in place of the system's, and a recorder in place of the executor for the actions of
// the timed follow-ups.
struct ChannelStandIns {
    std::map<ProtocolKind, ChannelConnection> connections;
    CardRecordWatch card_record_watch;
    std::optional<std::chrono::steady_clock::duration> visca_exchange_deadline;
    HostResolver resolver;
    std::function<Async<void>(ChannelPtr, Action)> run_action;
};

class CameraChannel {
public:
    CameraChannel(std::size_t index, ChannelConfig config, ChannelStateNotifier on_state,
                  RecordingStoppedNotifier on_stopped, Executor executor, asio::thread_pool& blocking_pool);
    CameraChannel(const CameraChannel&) = delete;
    CameraChannel& operator=(const CameraChannel&) = delete;

    // Runs `f(ChannelState&)` under the state lock and answers its result. `f` must not
    // wait, publish or take another of the channel's locks.
    template <class F>
    decltype(auto) with_state(F&& f)
    {
        std::lock_guard lk(state_lock_);
        return std::forward<F>(f)(state_);
    }
    // Runs `f(HeldFields&)` under the hold record's lock.
    template <class F>
    decltype(auto) with_held_fields(F&& f)
    {
        std::lock_guard lk(held_fields_lock_);
        return std::forward<F>(f)(held_fields_);
    }

    // The notifiers.
    const ChannelStateNotifier on_channel_state;
    const RecordingStoppedNotifier on_recording_stopped;
    // Slot index 0..7.
    const std::size_t index;
    // Where the channel's own tasks (run loop, watchers, read-backs) are spawned, and the
    // pool for its blocking work (name resolution).
    const Executor executor;
    asio::thread_pool& blocking_pool;

    // The channel's own copy of its configuration; replaced only by apply_channel_configs.
    Guarded<ChannelConfig> config;

    // The connections and each protocol's own values, one member per protocol. A
    // connection slot is empty while its connection is down. Users take a shared
    // reference out of the slot before they use the connection, except the ONVIF and
    // HC ROP action paths, which keep their slot locked for a whole action.
    struct Visca {
        // The VISCA link and, for the OBSBOT kinds, the OSC socket to the same camera;
        // both are set and cleared together.
        struct Connection {
            std::shared_ptr<ViscaLink> link;
            std::shared_ptr<OscSocket> osc;
        };
        Guarded<Connection> connection;
        // Inquiries failed in a row.
        std::atomic<std::uint64_t> inquiry_failures{0};
        // "No reply from camera" failures per kind since it last answered.
        Guarded<std::map<ViscaInquiry, std::uint32_t>> no_reply_counts;
    } visca;
    struct Onvif {
        AsyncLocked<std::shared_ptr<OnvifSession>> session;
    } onvif;
    struct HcRop {
        AsyncLocked<std::shared_ptr<HcRopSession>> session;
    } hcrop;
    AwChannelPart aw;
    struct Osc {
        // The pending ISO task (a newer one replaces and aborts it) and the ISO it sends.
        Guarded<std::optional<TaskHandle>> iso_task;
        std::atomic<std::int32_t> osc_iso_target{800};
    } osc;

    // The steppers: the shutter code and the gain step they walk towards, whether they run
    // (only one of each at a time; polling pauses meanwhile) and their tasks, so that
    // stopping the channel ends them (a stepper left running would drive the camera beside
    // the next run's stepper).
    StepperSlot shutter_stepper{30};
    StepperSlot gain_stepper;
    // White balance is in the red/blue gain mode while the camera itself reports
    // automatic tracking.
    std::atomic<bool> wb_rb_mode{false};

    // Task handles: the run loop, the card-record watch and the read-back of each kind.
    Guarded<std::optional<TaskHandle>> run_task;
    Guarded<std::optional<TaskHandle>> record_watch_task;
    ReadBackSchedule read_backs;

    // Serial of the newest command issued per kind.
    Guarded<std::map<ViscaInquiry, std::uint64_t>> command_serials;
    // One camera command exchange at a time.
    AsyncMutex command_lock;
    // The drives and their stops take turns in the order their tickets were taken, so a
    // stop never reaches the camera before the start that was asked for ahead of it.
    TicketLine motion_order;
    // Polling pauses until this instant (app_clock()).
    Guarded<MonoInstant> poll_holdoff_until;

    // What a test puts in place of the engine's own pieces; set before the channel starts.
    ChannelStandIns stand_ins;

    // Serialises start_channel and stop_channel of this channel, so overlapping starts
    // (connect commands, applying configurations, opening a show, start-up) can never
    // leave two run loops.
    AsyncMutex lifecycle_lock;

private:
    // The live state; written only through with_state().
    mutable std::mutex state_lock_;
    ChannelState state_;

    // The hold record.
    mutable std::mutex held_fields_lock_;
    HeldFields held_fields_;
};

// A channel with the values at creation: offline state, empty slots, hold-off at now. Its
// tasks run on `runtime`.
ChannelPtr make_camera_channel(std::size_t index, ChannelConfig config, ChannelStateNotifier on_state,
                               RecordingStoppedNotifier on_stopped, Runtime& runtime);

// ---- State access ----------------------------------------------------------------------

// A deep copy of the state; `convergingShutter` shows whether the shutter stepper runs and
// `staleReplies` is taken from the VISCA link when one is connected.
ChannelState snapshot_channel_state(CameraChannel& channel);

// Stores status and detail ("failed" with a detail also becomes lastError) and publishes
// when either changed. Answers whether something changed.
bool set_channel_status(CameraChannel& channel, ChannelStatus status, std::string detail);

// Snapshot, then the state notifier.
void publish_channel_state(CameraChannel& channel);

// Success clears lastError; an error text counts one failed request and becomes lastError.
// Does not publish.
void record_action_outcome(CameraChannel& channel, const std::optional<std::string>& error);

ChannelConfig clone_channel_config(const CameraChannel& channel);
std::shared_ptr<ViscaLink> clone_visca_link(const CameraChannel& channel);
// The OSC socket of the VISCA slot (OBSBOT kinds only), or nothing.
std::shared_ptr<OscSocket> clone_osc_socket(const CameraChannel& channel);
std::shared_ptr<AwClient> clone_aw_client(const CameraChannel& channel);

// ---- Holds, serials and hold-off -------------------------------------------------------

// Under the hold record's lock.
bool channel_field_is_held(CameraChannel& channel, ViscaInquiry kind);

// The kind's next command serial (the first is 1).
std::uint64_t next_command_serial(CameraChannel& channel, ViscaInquiry kind);
// True when `serial` is still the newest issued for the kind.
bool command_is_latest(CameraChannel& channel, ViscaInquiry kind, std::uint64_t serial);

// Polling pauses for `d` from now (replacing a later end, too).
void set_poll_holdoff(CameraChannel& channel, Clock::duration d);
bool poll_holdoff_active(const CameraChannel& channel);

// The kind's name is in the diagnostics' unsupported list.
bool inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind);
// Appends the kind's name once. Does not publish.
void mark_inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind);

// ---- Picture setters that also command the camera -------------------------------------

enum class PictureSetting : std::uint8_t { brightness, contrast, saturation, sharpness, hue };

using ViscaValueBuilder = std::function<ViscaBytes(std::int32_t)>;

// Clamps to 0..100, writes the state field, builds the packet from the clamped value and
// sends it with its read-back kind through the command path (send_visca_command).
Async<void> apply_picture_setting(ChannelPtr channel, PictureSetting setting, std::int32_t value,
                                  ViscaValueBuilder build, ViscaInquiry read_back);

}  // namespace kelmar
