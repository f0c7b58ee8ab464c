#include "midi/rtmidi_backend.hpp"

#include "core/log.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <unistd.h>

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

RtMidi::Api api_of(MidiSystem system) { return system == MidiSystem::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

bool alsa_sequencer_opens()
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, 0) < 0) return false;
    snd_seq_close(seq);
    return true;
}

// Whether the system answers, asked without RtMidi: RtMidi writes its own failures to
// standard error while a client is being made, before any error callback can be set.
bool system_answers(MidiSystem system)
{
    if (system == MidiSystem::alsa) return alsa_sequencer_opens();
    jack_status_t status;
    jack_client_t* client = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client) return false;
    jack_client_close(client);
    return true;
}

std::unique_ptr<RtMidiIn> create_client(MidiSystem system)
{
    if (!system_answers(system)) return nullptr;
    try {
        auto in = std::make_unique<RtMidiIn>(api_of(system), kClientName);
        in->setErrorCallback(rtmidi_error, nullptr);
        return in;
    } catch (const RtMidiError& e) {
        log_midi_message(e.getMessage());
        return nullptr;
    }
}

// Our inputs are the ports "Kelmar Input" of the clients "Kelmar"; JACK numbers further
// clients of one name ("Kelmar-01").
bool is_our_client(std::string_view client)
{
    return client == kClientName || client.starts_with(std::string(kClientName) + "-");
}

// Whether an input of ours is connected to the ALSA port that RtMidi names
// "client:port c:p". True when it cannot tell.
bool alsa_input_connected(snd_seq_t* seq, const std::string& name)
{
    const auto space = name.rfind(' ');
    const auto colon = name.rfind(':');
    if (space == std::string::npos || colon == std::string::npos || colon < space) return true;
    int client = -1, port = -1;
    const char* text = name.c_str();
    auto c = std::from_chars(text + space + 1, text + colon, client);
    auto p = std::from_chars(text + colon + 1, text + name.size(), port);
    if (c.ec != std::errc{} || c.ptr != text + colon || p.ec != std::errc{} || p.ptr != text + name.size()) return true;

    snd_seq_addr_t root{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
    snd_seq_query_subscribe_t* query;
    snd_seq_query_subscribe_alloca(&query);
    snd_seq_query_subscribe_set_root(query, &root);
    snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
    snd_seq_client_info_t* client_info;
    snd_seq_client_info_alloca(&client_info);
    snd_seq_port_info_t* port_info;
    snd_seq_port_info_alloca(&port_info);
    for (int index = 0;; ++index) {
        snd_seq_query_subscribe_set_index(query, index);
        const int rc = snd_seq_query_port_subscribers(seq, query);
        if (rc == -ENOENT) return false;  // past the last subscriber
        if (rc < 0) return true;
        const snd_seq_addr_t* to = snd_seq_query_subscribe_get_addr(query);
        if (snd_seq_get_any_client_info(seq, to->client, client_info) < 0) continue;
        if (snd_seq_get_any_port_info(seq, to->client, to->port, port_info) < 0) continue;
        const int pid = snd_seq_client_info_get_pid(client_info);  // -1 where the kernel keeps none
        if (is_our_client(snd_seq_client_info_get_name(client_info)) &&
            std::string_view(snd_seq_port_info_get_name(port_info)) == kPortName && (pid <= 0 || pid == getpid()))
            return true;
    }
}

// The sources of ALSA's sequencer, as RtMidi lists them.
std::optional<std::vector<MidiSourceInfo>> list_alsa_sources()
{
    snd_seq_t* raw = nullptr;
    if (snd_seq_open(&raw, "default", SND_SEQ_OPEN_INPUT, 0) < 0) return std::nullopt;
    std::unique_ptr<snd_seq_t, int (*)(snd_seq_t*)> seq(raw, snd_seq_close);
    auto in = create_client(MidiSystem::alsa);
    if (!in) return std::nullopt;
    std::vector<MidiSourceInfo> out;
    try {
        unsigned count = in->getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            std::string name = in->getPortName(i);
            if (name.empty()) continue;  // the port went away while listing
            out.push_back(MidiSourceInfo{name, name, alsa_input_connected(seq.get(), name)});
        }
    } catch (const RtMidiError& e) {
        log_midi_message(e.getMessage());
    }
    return out;
}

// Whether an input of ours is connected to the JACK port. True when it cannot tell.
bool jack_input_connected(jack_client_t* client, const char* name)
{
    jack_port_t* port = jack_port_by_name(client, name);
    if (!port) return true;
    const char** connections = jack_port_get_all_connections(client, port);
    if (!connections) return false;
    bool ours = false;
    for (std::size_t i = 0; connections[i] && !ours; ++i) {
        std::string_view full = connections[i];
        const std::string suffix = std::string(":") + kPortName;
        ours = full.ends_with(suffix) && is_our_client(full.substr(0, full.size() - suffix.size()));
    }
    jack_free(connections);
    return ours;
}

// The MIDI output ports of the JACK server, which RtMidi lists as sources (by the same
// query), through one client of our own.
std::optional<std::vector<MidiSourceInfo>> list_jack_sources()
{
    jack_status_t status;
    jack_client_t* raw = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!raw) return std::nullopt;
    std::unique_ptr<jack_client_t, int (*)(jack_client_t*)> client(raw, jack_client_close);
    std::vector<MidiSourceInfo> out;
    const char** ports = jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    for (std::size_t i = 0; ports && ports[i]; ++i)
        out.push_back(MidiSourceInfo{ports[i], ports[i], jack_input_connected(client.get(), ports[i])});
    if (ports) jack_free(ports);
    return out;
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

    bool open(MidiSystem system, const std::string& id)
    {
        in_ = create_client(system);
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
    explicit RtMidiBackend(MidiSystemChoice choice) : choice_(std::move(choice))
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
        const MidiSystem system = choice_ ? choice_() : (alsa_sequencer_opens() ? MidiSystem::alsa : MidiSystem::jack);
        auto listed = system == MidiSystem::alsa ? list_alsa_sources() : list_jack_sources();
        std::lock_guard lk(m_);
        system_ = system;
        return listed;
    }

    std::unique_ptr<MidiInputPort> open_input(const MidiSourceInfo& source, Bytes on_bytes) override
    {
        MidiSystem system;
        {
            std::lock_guard lk(m_);
            if (!system_) return nullptr;
            system = *system_;
        }
        auto port = std::make_unique<RtMidiInputPort>(std::move(on_bytes));
        if (!port->open(system, source.id)) return nullptr;
        return port;
    }

private:
    const MidiSystemChoice choice_;
    std::mutex m_;
    std::optional<MidiSystem> system_;  // the system of the last scan, where its sources are opened
};

}  // namespace

std::shared_ptr<MidiBackend> make_rtmidi_backend(MidiSystemChoice choice)
{
    return std::make_shared<RtMidiBackend>(std::move(choice));
}

}  // namespace kelmar
