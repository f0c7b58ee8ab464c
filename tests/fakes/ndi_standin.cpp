// The NDI stand-in runtime: a shared library exporting the runtime calls the program uses,
// with scripted sources, paced video and audio per receiver, error frames, failure
// injection and counters. Pictures and audio are rendered once per format and handed out
// without copying, so that benchmarks measure the program and not the stand-in.
#include "ndi/ndi_runtime_api.h"
#include "ndi_standin.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct VideoSpec {
    int width = 1920, height = 1080;
    double fps = 30;
    std::string pattern = "flat";
    std::string fourcc;  // empty: from the receiver's colour format
    int stridePad = 0;
};

struct AudioSpec {
    std::string shape = "sine";
    double dbfs = 0;
    double freq = 1000;
    int channels = 2;
    int rate = 48000;
    std::string fourcc = "FLTp";
    bool shortStride = false;  // a channel stride one sample shorter than the frame's rows
    // The sender sends no sound for this long from this far after the connection.
    int pauseAtMs = 0, pauseForMs = 0;
};

// Delivery stops for forMs every everyMs from afterMs after the connection; what the
// sender sent meanwhile comes at once after, its time stamps running on.
struct StallSpec {
    int afterMs = 0, everyMs = 0, forMs = 0;
};

struct SourceSpec {
    std::optional<std::string> name, url;
    std::optional<VideoSpec> video;
    std::optional<AudioSpec> audio;
    std::optional<StallSpec> stall;
    bool timestamps = true;  // false: a sender that stamps nothing
    int errorEvery = 0;
};

struct Script {
    std::vector<SourceSpec> sources;
    bool failInitialize = false, failFindCreate = false, failRecvCreate = false;
};

uint32_t fourcc_of(const std::string& s)
{
    if (s.size() != 4) return 0;
    return KELMAR_NDI_FOURCC(s[0], s[1], s[2], s[3]);
}

Script parse_script(const std::string& text)
{
    const json j = json::parse(text);
    Script s;
    for (const auto& src : j.value("sources", json::array())) {
        SourceSpec spec;
        if (src.contains("name") && src["name"].is_string()) spec.name = src["name"].get<std::string>();
        if (src.contains("url") && src["url"].is_string()) spec.url = src["url"].get<std::string>();
        if (src.contains("video") && src["video"].is_object()) {
            const auto& v = src["video"];
            VideoSpec vs;
            vs.width = v.value("width", vs.width);
            vs.height = v.value("height", vs.height);
            vs.fps = v.value("fps", vs.fps);
            vs.pattern = v.value("pattern", vs.pattern);
            vs.fourcc = v.value("fourcc", vs.fourcc);
            vs.stridePad = v.value("stridePad", vs.stridePad);
            spec.video = vs;
        }
        if (src.contains("audio") && src["audio"].is_object()) {
            const auto& a = src["audio"];
            AudioSpec as;
            as.shape = a.value("shape", as.shape);
            as.dbfs = a.value("dbfs", as.dbfs);
            as.channels = a.value("channels", as.channels);
            as.rate = a.value("rate", as.rate);
            as.fourcc = a.value("fourcc", as.fourcc);
            as.freq = a.value("freq", as.freq);
            as.shortStride = a.value("shortStride", as.shortStride);
            as.pauseAtMs = a.value("pauseAtMs", as.pauseAtMs);
            as.pauseForMs = a.value("pauseForMs", as.pauseForMs);
            spec.audio = as;
        }
        if (src.contains("stall") && src["stall"].is_object()) {
            const auto& st = src["stall"];
            spec.stall = StallSpec{st.value("afterMs", 0), st.value("everyMs", 0), st.value("forMs", 0)};
        }
        spec.timestamps = src.value("timestamps", true);
        spec.errorEvery = src.value("errorEvery", 0);
        s.sources.push_back(std::move(spec));
    }
    if (j.contains("fail")) {
        const auto& f = j["fail"];
        s.failInitialize = f.value("initialize", false);
        s.failFindCreate = f.value("findCreate", false);
        s.failRecvCreate = f.value("recvCreate", false);
    }
    return s;
}

// Pre-rendered pictures, one per format, kept for the life of the library.
using PictureKey = std::tuple<int, int, int, uint32_t, std::string>;
struct Picture {
    std::vector<uint8_t> bytes;
};

struct Counters {
    std::atomic<uint64_t> initialize{0}, finders{0}, receivers{0}, receiversAlive{0}, connects{0}, videoCaptured{0},
        audioCaptured{0}, videoFreed{0}, audioFreed{0}, badFrees{0}, errors{0};
};

// Every frame handed out carries a serial number in its time code (which the program
// ignores) until it is freed: a frame freed twice, or one never handed out, is a bad free;
// the frames still held are those handed out and not yet freed.
struct HeldFrames {
    std::mutex m;
    int64_t next = 0;
    std::set<int64_t> held;

    int64_t hand_out()
    {
        std::lock_guard lk(m);
        held.insert(++next);
        return next;
    }
    bool give_back(int64_t serial)
    {
        std::lock_guard lk(m);
        return held.erase(serial) == 1;
    }
    uint64_t count()
    {
        std::lock_guard lk(m);
        return held.size();
    }
    void clear()
    {
        std::lock_guard lk(m);
        held.clear();
    }
};

struct Receiver;

struct World {
    std::mutex m;
    std::condition_variable changed;
    Script script;
    uint64_t generation = 0;
    std::string scriptFile;
    timespec scriptMtime{};
    Clock::time_point lastFileCheck{};
    std::map<PictureKey, std::shared_ptr<Picture>> pictures;
    std::map<std::string, std::shared_ptr<std::vector<float>>> audio;
    std::set<Receiver*> receivers;
    Counters counters;
    HeldFrames frames;

    World()
    {
        if (const char* f = std::getenv("KELMAR_NDI_STANDIN_SCRIPT"); f && *f) {
            scriptFile = f;
            reload_file_locked(true);
        }
    }

    // Reads the script file again when it changed (at most every 100 ms). Caller holds m.
    void reload_file_locked(bool force = false)
    {
        if (scriptFile.empty()) return;
        const auto now = Clock::now();
        if (!force && now - lastFileCheck < std::chrono::milliseconds(100)) return;
        lastFileCheck = now;
        struct stat st {};
        if (::stat(scriptFile.c_str(), &st) != 0) return;
        if (!force && st.st_mtim.tv_sec == scriptMtime.tv_sec && st.st_mtim.tv_nsec == scriptMtime.tv_nsec) return;
        std::ifstream in(scriptFile);
        std::stringstream ss;
        ss << in.rdbuf();
        try {
            script = parse_script(ss.str());
            scriptMtime = st.st_mtim;
            ++generation;
            changed.notify_all();
        } catch (...) {
            // a file caught half written: the next look reads it again
        }
    }
};

World& world()
{
    static World* w = new World;  // never destroyed: receiver threads may outlive exit
    return *w;
}

std::shared_ptr<Picture> picture_for(World& w, int xres, int yres, int stride, uint32_t fourcc, const std::string& pattern)
{
    PictureKey key{xres, yres, stride, fourcc, pattern};
    if (auto it = w.pictures.find(key); it != w.pictures.end()) return it->second;
    auto p = std::make_shared<Picture>();
    p->bytes.assign(static_cast<size_t>(stride) * yres, 0);
    for (int y = 0; y < yres; ++y) {
        uint8_t* row = p->bytes.data() + static_cast<size_t>(y) * stride;
        for (int x = 0; x < xres; ++x) {
            uint8_t v = 128;
            if (pattern == "edges") v = (((x / 64) + (y / 64)) % 2) ? 255 : 0;
            if (pattern == "white") v = 255;
            row[4 * x + 0] = v;
            row[4 * x + 1] = v;
            row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
        }
    }
    w.pictures[key] = p;
    return p;
}

// Audio frames carry rate / 50 samples per channel (20 ms).
int audio_frame_samples(const AudioSpec& a) { return std::max(1, a.rate / 50); }
// One second of sound per channel, each row followed by one frame's worth of its start
// again: a frame is a window of the rows at its place in the second, so the sound runs on
// from frame to frame without copying.
size_t audio_row(const AudioSpec& a) { return static_cast<size_t>(std::max(1, a.rate) + audio_frame_samples(a)); }

std::shared_ptr<std::vector<float>> audio_for(World& w, const AudioSpec& a)
{
    const int rate = std::max(1, a.rate);
    const size_t row = audio_row(a);
    const int channels = std::max(1, a.channels);
    std::ostringstream k;
    k << a.shape << '/' << a.dbfs << '/' << a.freq << '/' << channels << '/' << a.rate;
    if (auto it = w.audio.find(k.str()); it != w.audio.end()) return it->second;
    auto buf = std::make_shared<std::vector<float>>(row * channels, 0.0f);
    const double amp = std::pow(10.0, a.dbfs / 20.0);
    const double two_pi = 6.283185307179586;
    for (int c = 0; c < channels; ++c)
        for (size_t i = 0; i < row; ++i) {
            double v = 0;
            // A whole number of cycles a second (1 kHz by default: also in every frame).
            const double phase = two_pi * a.freq * static_cast<double>(i % static_cast<size_t>(rate)) / rate;
            if (a.shape == "sine") v = amp * std::sin(phase);
            else if (a.shape == "square") v = std::sin(phase) >= 0 ? amp : -amp;
            // The float at or just beyond the exact value, so that a signal scripted at
            // -30 dBFS reads as at least -30 dBFS.
            float f = static_cast<float>(v);
            if (std::fabs(f) < std::fabs(v)) f = std::nextafter(f, v > 0 ? 2.0f : -2.0f);
            (*buf)[static_cast<size_t>(c) * row + i] = f;
        }
    w.audio[k.str()] = buf;
    return buf;
}

struct Receiver {
    std::string name;
    int bandwidth = 100;
    int colorFormat = 0;
    std::optional<std::string> source;  // connected by name
    Clock::time_point nextVideo{}, nextAudio{};
    uint64_t captures = 0;
    // The sender's clock: its time at the connection (100 ns units since 1970) and ours then.
    Clock::time_point connected{};
    int64_t connectedStamp = 0;
};

// What the sender's clock read when a frame due at `due` was sent.
int64_t stamp_at(const Receiver& r, Clock::time_point due)
{
    return r.connectedStamp + std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                                  due - r.connected)
                                  .count();
}

// Which sample of the sender's sound a frame due at `due` starts with. The sender's sound
// runs on its own clock, whoever listens: a receiver that connects again hears it go on
// where the sender is, not start over.
int64_t sender_sample(const Receiver& r, Clock::time_point due, int rate)
{
    const int64_t stamp = stamp_at(r, due);
    constexpr int64_t per_second = 10'000'000;
    return stamp / per_second * rate + stamp % per_second * rate / per_second;
}

// The end of the delivery stall `now` falls in, or `now` when it falls in none.
Clock::time_point stalled_until(const Receiver& r, const std::optional<StallSpec>& stall, Clock::time_point now)
{
    if (!stall || stall->everyMs <= 0 || stall->forMs <= 0) return now;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.connected).count() - stall->afterMs;
    if (since < 0) return now;
    const auto phase = since % stall->everyMs;
    return phase < stall->forMs ? now + std::chrono::milliseconds(stall->forMs - phase) : now;
}

struct Finder {
    std::vector<std::optional<std::string>> names, urls;
    std::vector<NDIlib_source_t> array;
    uint64_t seen = 0;
};

const SourceSpec* find_source(const Script& s, const std::string& name)
{
    for (const auto& src : s.sources)
        if (src.name && *src.name == name) return &src;
    return nullptr;
}

}  // namespace

// The runtime calls -----------------------------------------------------------------------

EXPORT bool NDIlib_initialize(void)
{
    auto& w = world();
    w.counters.initialize++;
    std::lock_guard lk(w.m);
    w.reload_file_locked();
    return !w.script.failInitialize;
}

EXPORT NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t*)
{
    auto& w = world();
    std::lock_guard lk(w.m);
    if (w.script.failFindCreate) return nullptr;
    w.counters.finders++;
    return new Finder;
}

EXPORT bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t p, uint32_t timeout_ms)
{
    auto* f = static_cast<Finder*>(p);
    auto& w = world();
    std::unique_lock lk(w.m);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        w.reload_file_locked();
        if (w.generation != f->seen) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Slices, so that a script file's change is seen while waiting.
        w.changed.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

EXPORT const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t p, uint32_t* count)
{
    auto* f = static_cast<Finder*>(p);
    auto& w = world();
    std::lock_guard lk(w.m);
    w.reload_file_locked();
    f->seen = w.generation;
    f->names.clear();
    f->urls.clear();
    for (const auto& s : w.script.sources) {
        f->names.push_back(s.name);
        f->urls.push_back(s.url);
    }
    f->array.clear();
    for (size_t i = 0; i < f->names.size(); ++i)
        f->array.push_back({f->names[i] ? f->names[i]->c_str() : nullptr, f->urls[i] ? f->urls[i]->c_str() : nullptr});
    if (count) *count = static_cast<uint32_t>(f->array.size());
    return f->array.empty() ? nullptr : f->array.data();
}

EXPORT NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings)
{
    auto& w = world();
    std::lock_guard lk(w.m);
    if (w.script.failRecvCreate) return nullptr;
    auto* r = new Receiver;
    if (settings) {
        r->name = settings->p_ndi_recv_name ? settings->p_ndi_recv_name : "";
        r->bandwidth = settings->bandwidth;
        r->colorFormat = settings->color_format;
        if (settings->source_to_connect_to.p_ndi_name) r->source = settings->source_to_connect_to.p_ndi_name;
    }
    w.receivers.insert(r);
    w.counters.receivers++;
    w.counters.receiversAlive++;
    return r;
}

EXPORT void NDIlib_recv_destroy(NDIlib_recv_instance_t p)
{
    auto& w = world();
    std::lock_guard lk(w.m);
    auto* r = static_cast<Receiver*>(p);
    if (w.receivers.erase(r)) w.counters.receiversAlive--;
    delete r;
}

EXPORT void NDIlib_recv_connect(NDIlib_recv_instance_t p, const NDIlib_source_t* src)
{
    auto& w = world();
    std::lock_guard lk(w.m);
    auto* r = static_cast<Receiver*>(p);
    w.counters.connects++;
    if (src && src->p_ndi_name) r->source = src->p_ndi_name;
    else r->source.reset();
    r->connected = r->nextVideo = r->nextAudio = Clock::now();
    r->connectedStamp = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
}

#ifndef KELMAR_STANDIN_WITHOUT_FREE_AUDIO
EXPORT void NDIlib_recv_free_audio_v3(NDIlib_recv_instance_t, const NDIlib_audio_frame_v3_t* frame)
{
    auto& w = world();
    w.counters.audioFreed++;
    if (!frame || !w.frames.give_back(frame->timecode)) w.counters.badFrees++;
}
#endif

EXPORT void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t* frame)
{
    auto& w = world();
    w.counters.videoFreed++;
    if (!frame || !w.frames.give_back(frame->timecode)) w.counters.badFrees++;
}

EXPORT NDIlib_frame_type_e NDIlib_recv_capture_v3(NDIlib_recv_instance_t p, NDIlib_video_frame_v2_t* video,
                                                  NDIlib_audio_frame_v3_t* audio, NDIlib_metadata_frame_t*,
                                                  uint32_t timeout_ms)
{
    auto& w = world();
    auto* r = static_cast<Receiver*>(p);
    std::unique_lock lk(w.m);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    ++r->captures;
    for (;;) {
        w.reload_file_locked();
        const SourceSpec* src = r->source ? find_source(w.script, *r->source) : nullptr;
        const bool wantVideo = src && src->video && video && r->bandwidth != NDIlib_recv_bandwidth_audio_only && src->video->fps > 0;
        const bool wantAudio = src && src->audio && audio;
        if (src && src->errorEvery > 0 && r->captures % static_cast<uint64_t>(src->errorEvery) == 0) {
            w.counters.errors++;
            return NDIlib_frame_type_error;
        }
        const auto now = Clock::now();
        // A receiver that fell far behind starts again from now rather than bursting.
        if (now - r->nextVideo > std::chrono::seconds(1)) r->nextVideo = now;
        if (now - r->nextAudio > std::chrono::seconds(1)) r->nextAudio = now;
        if (wantAudio && src->audio->pauseForMs > 0) {
            // The sender sends nothing during its pause: the first frame after it is stamped
            // with its own time, past the pause.
            const auto pauseAt = r->connected + std::chrono::milliseconds(src->audio->pauseAtMs);
            const auto pauseEnd = pauseAt + std::chrono::milliseconds(src->audio->pauseForMs);
            while (r->nextAudio >= pauseAt && r->nextAudio < pauseEnd) {
                r->nextAudio += std::chrono::milliseconds(20);
            }
        }
        Clock::time_point due = Clock::time_point::max();
        if (wantVideo) due = std::min(due, r->nextVideo);
        if (wantAudio) due = std::min(due, r->nextAudio);
        if (src) due = std::max(due, stalled_until(*r, src->stall, std::min(due, now)));
        if (due <= now) {
            if (wantVideo && r->nextVideo <= now && (!wantAudio || r->nextVideo <= r->nextAudio)) {
                const VideoSpec& v = *src->video;
                int xres = v.width, yres = v.height;
                if (r->bandwidth == NDIlib_recv_bandwidth_lowest) {
                    xres = std::max(2, (v.width / 2) & ~1);
                    yres = std::max(2, (v.height / 2) & ~1);
                }
                uint32_t fourcc = fourcc_of(v.fourcc);
                if (!fourcc)
                    fourcc = r->colorFormat == NDIlib_recv_color_format_RGBX_RGBA ? NDIlib_FourCC_video_type_RGBA
                                                                                  : NDIlib_FourCC_video_type_BGRA;
                const int stride = 4 * xres + v.stridePad;
                auto pic = picture_for(w, xres, yres, stride, fourcc, v.pattern);
                std::memset(video, 0, sizeof *video);
                video->xres = xres;
                video->yres = yres;
                video->FourCC = fourcc;
                video->frame_rate_N = static_cast<int>(std::lround(v.fps * 1000));
                video->frame_rate_D = 1000;
                video->picture_aspect_ratio = static_cast<float>(xres) / static_cast<float>(yres);
                video->p_data = pic->bytes.data();
                video->line_stride_in_bytes = stride;
                video->timecode = w.frames.hand_out();
                video->timestamp = src->timestamps ? stamp_at(*r, r->nextVideo) : NDIlib_recv_timestamp_undefined;
                r->nextVideo += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / v.fps));
                w.counters.videoCaptured++;
                return NDIlib_frame_type_video;
            }
            const AudioSpec& a = *src->audio;
            auto buf = audio_for(w, a);
            const int samples = audio_frame_samples(a);
            const size_t at = static_cast<size_t>(sender_sample(*r, r->nextAudio, a.rate) % std::max(1, a.rate));
            std::memset(audio, 0, sizeof *audio);
            audio->sample_rate = a.rate;
            audio->no_channels = std::max(1, a.channels);
            audio->no_samples = samples;
            audio->FourCC = fourcc_of(a.fourcc);
            audio->p_data = reinterpret_cast<uint8_t*>(buf->data() + at);
            audio->channel_stride_in_bytes =
                static_cast<int>((a.shortStride ? samples - 1 : audio_row(a)) * sizeof(float));
            audio->timecode = w.frames.hand_out();
            // The time of the frame's first sample.
            audio->timestamp = src->timestamps ? stamp_at(*r, r->nextAudio) : NDIlib_recv_timestamp_undefined;
            r->nextAudio += std::chrono::milliseconds(20);
            w.counters.audioCaptured++;
            return NDIlib_frame_type_audio;
        }
        if (now >= deadline) return NDIlib_frame_type_none;
        w.changed.wait_until(lk, std::min({deadline, due, now + std::chrono::milliseconds(100)}));
    }
}

// The stand-in's own controls ------------------------------------------------------------

EXPORT int ndi_standin_configure(const char* text)
{
    Script s;
    try {
        s = parse_script(text ? text : "{}");
    } catch (...) {
        return -1;
    }
    auto& w = world();
    std::lock_guard lk(w.m);
    w.script = std::move(s);
    ++w.generation;
    w.changed.notify_all();
    return 0;
}

EXPORT uint64_t ndi_standin_counter(const char* name)
{
    auto& c = world().counters;
    const std::string n = name ? name : "";
    if (n == "initialize") return c.initialize;
    if (n == "finders") return c.finders;
    if (n == "receivers") return c.receivers;
    if (n == "receiversAlive") return c.receiversAlive;
    if (n == "connects") return c.connects;
    if (n == "videoCaptured") return c.videoCaptured;
    if (n == "audioCaptured") return c.audioCaptured;
    if (n == "videoFreed") return c.videoFreed;
    if (n == "audioFreed") return c.audioFreed;
    if (n == "badFrees") return c.badFrees;
    if (n == "errors") return c.errors;
    if (n == "framesHeld") return world().frames.count();
    return 0;
}

EXPORT void ndi_standin_reset_counters(void)
{
    auto& c = world().counters;
    for (auto* a : {&c.initialize, &c.finders, &c.receivers, &c.connects, &c.videoCaptured, &c.audioCaptured, &c.videoFreed,
                    &c.audioFreed, &c.badFrees, &c.errors})
        a->store(0);
    world().frames.clear();
}

EXPORT int ndi_standin_receivers(char* buf, int size)
{
    auto& w = world();
    json out = json::array();
    {
        std::lock_guard lk(w.m);
        for (auto* r : w.receivers)
            out.push_back({{"name", r->name}, {"bandwidth", r->bandwidth}, {"colorFormat", r->colorFormat},
                           {"source", r->source ? json(*r->source) : json(nullptr)}});
    }
    const std::string text = out.dump();
    if (buf && size > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(text.size());
}
