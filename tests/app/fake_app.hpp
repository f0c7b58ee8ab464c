// An application handle without a window system: records events, windows, menus and
// exit requests, and runs command bodies on a run time of its own.
#pragma once

#include "platform/shell.hpp"
#include "../support/recording_event_sink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kelmar::test_support {

// Every test program works in a fresh home folder of its own, made when the tests start
// (not while static objects are built) and removed when they end.
class TestHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelmar-app-test-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a home folder for the tests");
        home_ = tmpl;
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

private:
    std::filesystem::path home_;
};

inline ::testing::Environment* const kTestHome = ::testing::AddGlobalTestEnvironment(new TestHome);

struct ProcessEnded {
    int code;
};

class FakeAppHandle : public AppHandle {
public:
    FakeAppHandle() : runtime_(2, 1) {}

    void emit_event(std::string_view name, std::string payload_json) override
    {
        events.emit_event(name, std::move(payload_json));
    }
    Runtime& runtime() override { return runtime_; }

    bool has_window(std::string_view label) override
    {
        std::lock_guard lk(m_);
        return windows.count(std::string(label)) > 0;
    }
    Result<void> open_window(const WindowSpec& spec) override
    {
        std::lock_guard lk(m_);
        auto [it, fresh] = windows.try_emplace(spec.label, spec);
        if (!fresh) ++focused[spec.label];
        opened.push_back(spec.label);
        return {};
    }
    Result<void> unminimize_window(std::string_view label) override
    {
        std::lock_guard lk(m_);
        if (!windows.count(std::string(label))) return make_error("no window");
        ++unminimized[std::string(label)];
        return {};
    }
    Result<void> focus_window(std::string_view label) override
    {
        std::lock_guard lk(m_);
        if (!windows.count(std::string(label))) return make_error("no window");
        ++focused[std::string(label)];
        return {};
    }
    Result<void> set_menu(const MenuBar& m) override
    {
        if (fail_menu) return make_error("menu refused");
        menu = m;
        return {};
    }
    void set_menu_handler(std::function<void(AppHandle&, std::string_view)> h) override { menu_handler = std::move(h); }
    bool request_exit(int code) override
    {
        exit_requests.push_back(code);
        return loop_running;
    }
    [[noreturn]] void end_process(int code) override { throw ProcessEnded{code}; }

    RecordingEventSink events;
    std::map<std::string, WindowSpec> windows;
    std::map<std::string, int> focused;
    std::map<std::string, int> unminimized;
    std::vector<std::string> opened;
    MenuBar menu;
    bool fail_menu = false;
    std::function<void(AppHandle&, std::string_view)> menu_handler;
    std::vector<int> exit_requests;
    bool loop_running = true;

private:
    std::mutex m_;
    Runtime runtime_;
};

// Calls the router and waits for the answer: {ok, text}.
struct Answer {
    bool ok = false;
    std::string text;  // the JSON answer, or the rejection as a JSON string
    bool handled = true;
};

}  // namespace kelmar::test_support

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "../support/scripted_midi.hpp"

#include <chrono>

namespace kelmar::test_support {

// The setup hook with an in-memory credential store, without the camera monitors (they
// would take the desk lock in the background while a test holds it), a MIDI system of
// the test's (by default one without sources) and, unless asked for, without the remote
// control (it takes the desk-change marks and reports its status).
inline Result<void> setup_for_test(AppHandle& app,
                                   std::shared_ptr<MidiBackend> midi = std::make_shared<ScriptedMidiBackend>(),
                                   bool remote_control = false)
{
    return setup_application_with(
        app, SetupOptions{std::make_shared<MemoryCredentialStore>(), {}, false, std::move(midi), remote_control});
}

// Routes one call through `table` (the real table by default) and waits for its answer.
inline Answer call_command(AppHandle& app, std::string name, std::string payload = "{}",
                           const CommandTable* table = nullptr, bool bytes = false)
{
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    CommandCall call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    if (bytes) call.bytes = std::string("\x01\x02", 2);
    call.window = "main";
    call.responder = CommandResponder([promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
    bool handled = table ? route_command(*table, app, call) : route_command(app, call);
    if (!handled) {
        // The shell refuses it; the responder is still the caller's.
        call.responder.reject(command_not_found_text(call.name));
    }
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no answer");
    Answer a = fut.get();
    a.handled = handled;
    return a;
}

// The rejection text without its JSON quotes.
inline std::string error_text(const Answer& a)
{
    return nlohmann::json::parse(a.text).get<std::string>();
}

}  // namespace kelmar::test_support
