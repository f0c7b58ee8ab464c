#include "midi/rtmidi_backend.hpp"

#include "core/log.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace kelmar {

namespace {

constexpr std::string_view kArea = "midi";
constexpr const char* kClientName = "Kelmar";
constexpr const char* kPortName = "Kelmar Input";

// A scan runs every 2 s: a library that fails the same way each time (no sequencer
// device, no JACK server) says each of its messages once.
void log_midi_message(std::string_view text)
{
    static std::mutex m;
    static std::set<std::string> said;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && line.front() == '\n') line.erase(line.begin());
    if (line.empty()) return;
    {
        std::lock_guard lk(m);
        if (said.size() >= 256 || !said.insert(line).second) return;
    }
    log_warn(kArea, line);
}

void rtmidi_error(RtMidiError::Type, const std::string& text, void*) { log_midi_message(text); }

void jack_message(const char* text) { log_midi_message(text ? text : ""); }

void alsa_message(const char* file, int line, const char* function, int, const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    log_midi_message(std::string("ALSA ") + (file ? file : "") + ":" + std::to_string(line) + " " +
                     (function ? function : "") + ": " + text);
}

// The APIs tried, in this order; a source is opened through the one that listed it.
constexpr RtMidi::Api kApis[] = {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK};

// Whether the API's system answers, asked without RtMidi: RtMidi writes its own failures
// to standard error while a client is being made, before any error callback can be set.
bool api_available(RtMidi::Api api)
{
    if (api == RtMidi::LINUX_ALSA) {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0) return false;
        snd_seq_close(seq);
        return true;
    }
    jack_status_t status;
    jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client) return false;
    jack_client_close(client);
    return true;
}

std::unique_ptr<RtMidiIn> create_client(RtMidi::Api api)
{
    if (!api_available(api)) return nullptr;
    try {
        auto in = std::make_unique<RtMidiIn>(api, kClientName);
        in->setErrorCallback(rtmidi_error, nullptr);
        return in;
    } catch (const RtMidiError& e) {
        log_midi_message(e.getMessage());
        return nullptr;
    }
}

class RtMidiInputPort final : public MidiInputPort {
public:
    explicit RtMidiInputPort(MidiBackend::Bytes on_bytes) : on_bytes_(std::move(on_bytes)) {}
    ~RtMidiInputPort() override
    {
        // Closing the port stops the input thread before the callback's data goes.
        if (in_) in_->closePort();
        in_.reset();
    }

    bool open(RtMidi::Api api, const std::string& id)
    {
        in_ = create_client(api);
        if (!in_) return false;
        try {
            // System-exclusive data, time code and clock, active sensing.
            in_->ignoreTypes(true, true, true);
            in_->setCallback(&RtMidiInputPort::deliver, this);
            // The port list may have moved since the scan: find the source by its name.
            unsigned count = in_->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                if (in_->getPortName(i) != id) continue;
                in_->openPort(i, kPortName);
                return in_->isPortOpen();
            }
        } catch (const RtMidiError& e) {
            log_midi_message(e.getMessage());
        }
        return false;
    }

private:
    static void deliver(double, std::vector<unsigned char>* message, void* self)
    {
        if (!message || message->empty()) return;
        static_cast<RtMidiInputPort*>(self)->on_bytes_(std::span<const std::uint8_t>(message->data(), message->size()));
    }

    MidiBackend::Bytes on_bytes_;
    std::unique_ptr<RtMidiIn> in_;
};

class RtMidiBackend final : public MidiBackend {
public:
    RtMidiBackend()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            jack_set_error_function(jack_message);
            jack_set_info_function(jack_message);
            snd_lib_error_set_handler(alsa_message);
        });
    }

    std::optional<std::vector<MidiSourceInfo>> list_sources() override
    {
        std::vector<MidiSourceInfo> out;
        bool any_client = false;
        std::lock_guard lk(m_);
        apis_.clear();
        for (auto api : kApis) {
            auto in = create_client(api);
            if (!in) continue;
            any_client = true;
            try {
                unsigned count = in->getPortCount();
                for (unsigned i = 0; i < count; ++i) {
                    std::string name = in->getPortName(i);
                    if (name.empty()) continue;  // the port went away while listing
                    apis_.emplace(name, api);
                    out.push_back(MidiSourceInfo{name, name});
                }
            } catch (const RtMidiError& e) {
                log_midi_message(e.getMessage());
            }
        }
        if (!any_client) return std::nullopt;
        return out;
    }

    std::unique_ptr<MidiInputPort> open_input(const MidiSourceInfo& source, Bytes on_bytes) override
    {
        RtMidi::Api api;
        {
            std::lock_guard lk(m_);
            auto it = apis_.find(source.id);
            if (it == apis_.end()) return nullptr;
            api = it->second;
        }
        auto port = std::make_unique<RtMidiInputPort>(std::move(on_bytes));
        if (!port->open(api, source.id)) return nullptr;
        return port;
    }

private:
    std::mutex m_;
    std::map<std::string, RtMidi::Api> apis_;  // the API each source of the last scan came from
};

}  // namespace

std::shared_ptr<MidiBackend> make_rtmidi_backend() { return std::make_shared<RtMidiBackend>(); }

}  // namespace kelmar
