// The VISCA command path against the simulated camera: publish before the exchange,
// coalescing, the outcome record, the read-back with its hold, interactions and stop.
#include "channel/action_paths.hpp"
#include "channel/command_path.hpp"
#include "command_path_support.hpp"

#include <atomic>

using namespace kelmar;
using namespace kelmar::test_support;
using namespace std::chrono_literals;

namespace {

using K = ViscaInquiry;

// The exposure compensation commands share these four leading bytes whatever their value, so
// received_starting() with this prefix collects them all in arrival order.
const ViscaBytes kExpCompPrefix{0x81, 0x01, 0x04, 0x4E};

std::vector<ViscaBytes> one(ViscaBytes p) { return {std::move(p)}; }

// GoogleTest builds a new fixture for each test, so no link, camera or held field carries over.
// Camera, link and channel stay null until connect() runs, which is why each test calls it first.
struct CommandPath : ViscaChannelFixture {};

}  // namespace

TEST_F(CommandPath, PublishesFirstThenReadsBackAndHolds)
{
    connect("127.0.0.150");
    // What the camera had received when each state was published.
    std::vector<std::size_t> seen_at_publish;
    // Guards seen_at_publish, which the notifier appends to while the test body reads it.
    std::mutex m;
    // Takes the place of the channel that connect() made, with the same configuration but a
    // notifier that notes how many packets had reached the camera. The link sits in the old
    // channel's slot, so put_link() has to follow the swap.
    auto counting = make_camera_channel(
        1, clone_channel_config(*channel),
        [&](std::size_t, const ChannelState&) {
            std::lock_guard lk(m);
            seen_at_publish.push_back(camera->received_count());
        },
        nullptr, rt);
    channel = counting;
    put_link();
    camera->set_default_reaction(sim::ViscaReaction::late(50ms));

    // Read before the send, so every deadline the command sets is counted from this moment or
    // later and the checks below can be plain lower bounds.
    const auto issued = app_clock().now();
    run(send_visca_command(channel, one(visca_backlight(true)), K::Backlight));
    EXPECT_EQ(camera->settings().backlight, true);
    EXPECT_TRUE(pending(K::Backlight));
    EXPECT_GE(channel->poll_holdoff_until.get(), issued + kCommandPollHoldoff);
    {
        std::lock_guard lk(m);
        // One publish in all at this point: the successful exchange adds none of its own.
        ASSERT_EQ(seen_at_publish.size(), 1u);
        EXPECT_EQ(seen_at_publish[0], 0u);  // published before the command went out
    }
    EXPECT_EQ(inquiries_of(K::Backlight), 0u);

    // The read-back 4 s (clock) later, applied although the field is pending.
    camera->set_default_reaction(sim::ViscaReaction::normal());
    // Changed at the camera only. The channel has just sent and published true, so a false in its
    // state can only have come from the read-back.
    camera->update_settings([](sim::ViscaCameraSettings& s) { s.backlight = false; });
    // A read-back leaves read_backs when it is done, so a count of zero means its reply has been
    // dealt with.
    ASSERT_TRUE(eventually([&] { return verify_task_count() == 0; }));
    EXPECT_EQ(inquiries_of(K::Backlight), 1u);
    EXPECT_GE(app_clock().now() - issued, kVerifyDelay);
    EXPECT_FALSE(state().backlight);
    channel->with_held_fields([&](const HeldFields& h) {
        EXPECT_FALSE(h.pending.contains(K::Backlight));
        ASSERT_TRUE(h.held_until.contains(K::Backlight));
        EXPECT_GE(h.held_until.at(K::Backlight), issued + kVerifyDelay + kAfterVerifyHold);
    });
    // And once more after the read-back.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return seen_at_publish.size() == 2u;
    }));
    // The notifier refers to this test's locals: stop before they go.
    run(stop_channel(channel));
    // With the pointer empty, TearDown does not stop the channel a second time.
    channel.reset();
}

TEST_F(CommandPath, ABurstSendsTheExchangeInFlightAndTheNewestOnly)
{
    connect("127.0.0.151");
    // The slow reply keeps the first exchange open while the other 19 commands queue up behind it,
    // yet stays well under the 300 ms deadline set by connect().
    camera->set_default_reaction(sim::ViscaReaction::late(60ms));
    // One strand: the commands take their serials in the order they are issued, as the
    // actions of one slider drag do.
    auto strand = asio::make_strand(rt.executor());
    constexpr int kBurst = 20;
    std::atomic<int> finished{0};
    for (int i = 0; i < kBurst; ++i)
        asio::co_spawn(strand, send_visca_command(channel, one(visca_exp_comp_direct(i)), K::ExposureCompensation),
                       [&](std::exception_ptr) { ++finished; });
    // The handler ignores the exception and counts completions, so this also shows that overtaken
    // commands finish instead of waiting forever. It must come before the locals captured by
    // reference go away.
    ASSERT_TRUE(eventually([&] { return finished.load() == kBurst; }));

    const auto sent = received_starting(kExpCompPrefix);
    // Value 0 finds the lock free and goes out; 1 to 18 are overtaken while it waits for its
    // reply; 19 is the newest and follows.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], visca_exp_comp_direct(0));
    EXPECT_EQ(sent[1], visca_exp_comp_direct(kBurst - 1));
    EXPECT_EQ(camera->settings().exposure_compensation, kBurst - 1);
    EXPECT_EQ(verify_task_count(), 1u);
    // One read-back for the whole burst.
    camera->set_default_reaction(sim::ViscaReaction::normal());
    ASSERT_TRUE(eventually([&] { return verify_task_count() == 0; }));
    EXPECT_EQ(inquiries_of(K::ExposureCompensation), 1u);
}

TEST_F(CommandPath, CommandsOvertakenWhileTheLockIsHeldAreNotSent)
{
    connect("127.0.0.158");
    // With the lock taken by the test, not even the first command can start its exchange, so of
    // the values 0, 1 and 2 only the last is sent, against two packets in the burst test.
    auto busy = run(channel->command_lock.lock());  // an exchange in progress
    auto strand = asio::make_strand(rt.executor());
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(strand, send_visca_command(channel, one(visca_exp_comp_direct(i)), K::ExposureCompensation),
                       [&](std::exception_ptr) { ++finished; });
    // A command of another field queues on as before.
    asio::co_spawn(strand, send_visca_command(channel, one(visca_backlight(true)), K::Backlight),
                   [&](std::exception_ptr) { ++finished; });
    // Gives the spawned commands time to reach the lock. Unlocking too early could let value 0 out
    // before 2 has been issued.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(camera->received_count(), 0u);
    busy.unlock();
    ASSERT_TRUE(eventually([&] { return finished.load() == 4; }));
    EXPECT_EQ(received_starting(kExpCompPrefix), std::vector<ViscaBytes>{visca_exp_comp_direct(2)});
    EXPECT_TRUE(camera->settings().backlight);
}

TEST_F(CommandPath, ANewerCommandPutsTheSleepingReadBackOff)
{
    connect("127.0.0.159");
    const auto verify_task = [&] { return channel->read_backs.task(K::ExposureCompensation).value(); };
    run(send_visca_command(channel, one(visca_exp_comp_direct(1)), K::ExposureCompensation));
    const TaskHandle first = verify_task();
    // Half of the 4 s delay is 0.1 s of real time at this clock speed, so the second command
    // arrives while the first read-back still sleeps.
    std::this_thread::sleep_for(app_clock().real(kVerifyDelay / 2));
    const auto second = std::chrono::steady_clock::now();
    run(send_visca_command(channel, one(visca_exp_comp_direct(2)), K::ExposureCompensation));
    EXPECT_EQ(verify_task(), first);  // the same task, due 4 s after the newer command
    ASSERT_TRUE(eventually([&] { return verify_task_count() == 0; }));
    EXPECT_EQ(inquiries_of(K::ExposureCompensation), 1u);
    // Packet times are on the steady clock, hence the conversion with real(). Had the first
    // deadline stood, the inquiry would come about 0.1 s after the second command instead of 0.2
    // s.
    for (const auto& r : camera->received())
        if (r.packet == build_visca_inquiry(K::ExposureCompensation))
            EXPECT_GE(r.at - second, app_clock().real(kVerifyDelay) - 1ms);
}

TEST_F(CommandPath, OutcomeOfEachExchange)
{
    connect("127.0.0.152");
    camera->script({sim::ViscaReaction::not_executable()});
    // Without a read-back kind no inquiry follows, so the scripted reactions meet only the
    // commands sent here.
    run(send_visca_command(channel, one(visca_backlight(true)), std::nullopt));
    EXPECT_EQ(state().last_error, "Command not executable in this mode");
    EXPECT_EQ(state().diagnostics.requests_failed, 1u);

    // A list stops at its first failure.
    camera->script({sim::ViscaReaction::normal(), sim::ViscaReaction::silence()});
    // Backlight takes the normal reaction and exposure compensation the silence, which runs into
    // the exchange deadline; home is never sent. The list counts as one failed request, from 1 to
    // 2.
    run(send_visca_command(channel, {visca_backlight(true), visca_exp_comp_direct(3), visca_home()}, std::nullopt));
    EXPECT_EQ(state().last_error, "No reply from camera");
    EXPECT_EQ(state().diagnostics.requests_failed, 2u);
    EXPECT_TRUE(received_starting(ViscaBytes{0x81, 0x01, 0x06, 0x04}).empty());

    run(send_visca_command(channel, one(visca_backlight(false)), std::nullopt));
    // A success clears the error text but leaves the failure count, which is cumulative.
    EXPECT_EQ(state().last_error, std::nullopt);
    EXPECT_EQ(state().diagnostics.requests_failed, 2u);
}

TEST_F(CommandPath, WithoutReadBackKindOrForAnUnsupportedKindNothingIsHeld)
{
    connect("127.0.0.153");
    mark_inquiry_unsupported(*channel, K::Backlight);
    run(send_visca_command(channel, one(visca_backlight(true)), K::Backlight));
    // Taken between the two sends, so the hold-off check below is about the home command, which
    // has no read-back kind.
    const auto issued = app_clock().now();
    run(send_visca_command(channel, one(visca_home()), std::nullopt));
    EXPECT_TRUE(camera->settings().backlight);
    EXPECT_GE(channel->poll_holdoff_until.get(), issued + kCommandPollHoldoff);
    EXPECT_FALSE(pending(K::Backlight));
    EXPECT_EQ(verify_task_count(), 0u);
    EXPECT_EQ(next_command_serial(*channel, K::Backlight), 2u);  // the unsupported one still took a serial
}

TEST_F(CommandPath, WithoutALinkNothingHappens)
{
    connect("127.0.0.154");
    // Empties only the channel's slot; the fixture's own pointer keeps the link alive.
    channel->visca.connection.with([](CameraChannel::Visca::Connection& c) { c.link.reset(); });
    run(send_visca_command(channel, one(visca_backlight(true)), K::Backlight));
    EXPECT_EQ(notes.publish_count(), 0u);
    EXPECT_FALSE(pending(K::Backlight));
    EXPECT_FALSE(poll_holdoff_active(*channel));
    EXPECT_EQ(camera->received_count(), 0u);
}

TEST_F(CommandPath, InteractionReadsTouchedKindsBackSoonAfterTheLastOneEnds)
{
    connect("127.0.0.155");
    set_interacting(channel, true);
    set_interacting(channel, true);
    // Sent while a gesture is open, which is what enters the kind in the touched set.
    run(send_visca_command(channel, one(visca_exp_comp_direct(4)), K::ExposureCompensation));
    set_interacting(channel, false);  // one gesture is still open
    channel->with_held_fields([](const HeldFields& h) {
        EXPECT_EQ(h.interactions, 1u);
        EXPECT_TRUE(h.touched.contains(K::ExposureCompensation));
    });
    const auto ended = std::chrono::steady_clock::now();
    // The count went 2, 1 and now 0. Only this last close empties the touched set and brings the
    // read-back forward.
    set_interacting(channel, false);
    set_interacting(channel, false);  // without an open gesture: the count stays 0
    channel->with_held_fields([](const HeldFields& h) {
        EXPECT_EQ(h.interactions, 0u);
        EXPECT_TRUE(h.touched.empty());
    });
    ASSERT_TRUE(eventually([&] { return inquiries_of(K::ExposureCompensation) == 1; }));
    // 1.2 s after the end, not 4 s after the command.
    for (const auto& r : camera->received())
        if (r.packet == build_visca_inquiry(K::ExposureCompensation)) EXPECT_LT(r.at - ended, app_clock().real(kVerifyDelay));
    // The inquiry reaches the camera before its reply is applied, so wait for the task to end
    // before looking at pending.
    ASSERT_TRUE(eventually([&] { return verify_task_count() == 0; }));
    EXPECT_FALSE(pending(K::ExposureCompensation));
}

TEST_F(CommandPath, StopCancelsSleepingReadBacks)
{
    connect("127.0.0.156");
    run(send_visca_command(channel, one(visca_backlight(true)), K::Backlight));
    run(send_visca_command(channel, one(visca_exp_comp_direct(5)), K::ExposureCompensation));
    // Read-backs are kept per kind: two kinds give two tasks, where a burst of one kind gives one.
    EXPECT_EQ(verify_task_count(), 2u);
    // TearDown stops this channel again, so stop_channel() has to accept a channel that is already
    // stopped.
    run(stop_channel(channel));
    put_link();  // a new connection: a read-back that survived the stop would now go out
    // Twice the delay, 0.4 s of real time, is well past the moment either read-back was due.
    std::this_thread::sleep_for(app_clock().real(kVerifyDelay * 2));
    EXPECT_EQ(inquiries_of(K::Backlight), 0u);
    EXPECT_EQ(inquiries_of(K::ExposureCompensation), 0u);
    EXPECT_FALSE(pending(K::Backlight));
}

TEST_F(CommandPath, HoldFieldForReplacesTheDeadlineAndEndsPending)
{
    connect("127.0.0.157");
    // Set directly, without a command, so no read-back exists that could clear the field in the
    // meantime.
    channel->with_held_fields([](HeldFields& h) { h.pending.insert(K::Gain); });
    hold_field_for(*channel, K::Gain, 10s);
    EXPECT_FALSE(pending(K::Gain));
    EXPECT_TRUE(channel_field_is_held(*channel, K::Gain));
    // The new deadline wins even when it is earlier: zero seconds ends the 10 s hold at once.
    hold_field_for(*channel, K::Gain, 0s);
    EXPECT_FALSE(channel_field_is_held(*channel, K::Gain));
}
