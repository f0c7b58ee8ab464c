// A MIDI system for tests: the source list is set by the test (or made to fail as a
// client that cannot be created), opens can be made to fail, a source can be unplugged and
// plugged in again under its id, and bytes are delivered to an open port from a thread of
// the stand-in's own, as a MIDI system's input thread would.
#pragma once

#include "midi/midi_input.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelmar::test_support {

class ScriptedMidiBackend : public MidiBackend {
    struct Shared {
        std::mutex m;
        std::optional<std::vector<MidiSourceInfo>> sources = std::vector<MidiSourceInfo>{};
        std::map<std::string, int> failing_opens;  // id → opens still to refuse
        std::map<std::string, int> opens;          // id → opens asked for
        std::multimap<std::string, std::shared_ptr<Bytes>> open;  // id → callbacks of live ports
        std::set<std::string> replugged;  // ids whose ports went dead, until the next open
        // While set, a scan waits in list_sources, as one on a MIDI system that does not
        // answer (a JACK client facing a stale server lock) waits for ever.
        bool scans_held = false;
        int scans_waiting = 0;
        std::condition_variable released;
    };

    class Port : public MidiInputPort {
    public:
        Port(std::shared_ptr<Shared> s, std::string id, std::shared_ptr<Bytes> cb)
            : s_(std::move(s)), id_(std::move(id)), cb_(std::move(cb))
        {
        }
        ~Port() override
        {
            std::lock_guard lk(s_->m);
            for (auto [it, end] = s_->open.equal_range(id_); it != end; ++it)
                if (it->second == cb_) {
                    s_->open.erase(it);
                    break;
                }
        }

    private:
        std::shared_ptr<Shared> s_;
        std::string id_;
        std::shared_ptr<Bytes> cb_;
    };

public:
    // Sources as {id, name}; nothing: the client cannot be created.
    void set_sources(std::optional<std::vector<MidiSourceInfo>> sources)
    {
        std::lock_guard lk(s_->m);
        s_->sources = std::move(sources);
    }
    void fail_opens(const std::string& id, int times)
    {
        std::lock_guard lk(s_->m);
        s_->failing_opens[id] = times;
    }
    int opens(const std::string& id)
    {
        std::lock_guard lk(s_->m);
        return s_->opens[id];
    }
    std::size_t open_ports(const std::string& id)
    {
        std::lock_guard lk(s_->m);
        return s_->open.count(id);
    }
    // The device behind the source is unplugged and plugged in again between two scans:
    // it is listed as before, but its open ports hear nothing any more.
    void replug(const std::string& id)
    {
        std::lock_guard lk(s_->m);
        s_->open.erase(id);
        s_->replugged.insert(id);
    }
    // Delivers one message to every open port of the source, from a thread of its own;
    // false when none is open.
    bool send(const std::string& id, std::vector<std::uint8_t> bytes)
    {
        std::vector<std::shared_ptr<Bytes>> targets;
        {
            std::lock_guard lk(s_->m);
            for (auto [it, end] = s_->open.equal_range(id); it != end; ++it) targets.push_back(it->second);
        }
        if (targets.empty()) return false;
        std::thread([&] {
            for (auto& t : targets) (*t)(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        }).join();
        return true;
    }

    // Scans wait in list_sources until release_scans().
    void hold_scans()
    {
        std::lock_guard lk(s_->m);
        s_->scans_held = true;
    }
    void release_scans()
    {
        std::lock_guard lk(s_->m);
        s_->scans_held = false;
        s_->released.notify_all();
    }
    int scans_waiting()
    {
        std::lock_guard lk(s_->m);
        return s_->scans_waiting;
    }

    std::optional<std::vector<MidiSourceInfo>> list_sources() override
    {
        // The shared part stays alive for a scan that waits past the backend's owner.
        auto shared = s_;
        std::unique_lock lk(shared->m);
        ++shared->scans_waiting;
        shared->released.wait(lk, [&] { return !shared->scans_held; });
        --shared->scans_waiting;
        auto sources = shared->sources;
        if (sources)
            for (auto& s : *sources) s.input_connected = !s_->replugged.count(s.id);
        return sources;
    }
    std::unique_ptr<MidiInputPort> open_input(const MidiSourceInfo& source, Bytes on_bytes) override
    {
        std::lock_guard lk(s_->m);
        ++s_->opens[source.id];
        if (int& n = s_->failing_opens[source.id]; n > 0) {
            --n;
            return nullptr;
        }
        s_->replugged.erase(source.id);
        auto cb = std::make_shared<Bytes>(std::move(on_bytes));
        s_->open.emplace(source.id, cb);
        return std::make_unique<Port>(s_, source.id, cb);
    }

private:
    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace kelmar::test_support
