// One receiver of the NDI runtime, as every receiving loop uses it: made with its name,
// bandwidth and colour format, pointed at a source, captured from, and destroyed with the
// object. A captured frame is the runtime's until it is freed: the frame objects free it
// when they go (or at free()), exactly once. Frames must go before their receiver.
#pragma once

#include "ndi/ndi_runtime_api.h"
#include "ndi/runtime.hpp"
#include "ndi/sources.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelmar {

// A frame lent by the runtime: `Frame` is NDIlib_video_frame_v2_t or NDIlib_audio_frame_v3_t.
template <class Frame>
class NdiFrame {
public:
    NdiFrame() = default;
    NdiFrame(const NdiRuntime& runtime, NDIlib_recv_instance_t receiver, const Frame& frame)
        : runtime_(&runtime), receiver_(receiver), frame_(frame)
    {
    }
    NdiFrame(NdiFrame&& other) noexcept
        : runtime_(std::exchange(other.runtime_, nullptr)), receiver_(other.receiver_), frame_(other.frame_)
    {
    }
    NdiFrame& operator=(NdiFrame&& other) noexcept
    {
        if (this != &other) {
            free();
            runtime_ = std::exchange(other.runtime_, nullptr);
            receiver_ = other.receiver_;
            frame_ = other.frame_;
        }
        return *this;
    }
    NdiFrame(const NdiFrame&) = delete;
    NdiFrame& operator=(const NdiFrame&) = delete;
    ~NdiFrame() { free(); }

    // True while the frame is held.
    explicit operator bool() const { return runtime_ != nullptr; }
    const Frame& operator*() const { return frame_; }
    const Frame* operator->() const { return &frame_; }

    // Gives the frame back to the runtime (nothing when none is held).
    void free();

private:
    const NdiRuntime* runtime_ = nullptr;  // none: nothing held
    NDIlib_recv_instance_t receiver_ = nullptr;
    Frame frame_{};
};

template <>
void NdiFrame<NDIlib_video_frame_v2_t>::free();
template <>
void NdiFrame<NDIlib_audio_frame_v3_t>::free();

using NdiVideoFrame = NdiFrame<NDIlib_video_frame_v2_t>;
using NdiAudioFrame = NdiFrame<NDIlib_audio_frame_v3_t>;

// What one capture brought: a video or an audio frame (held in the matching member), or
// nothing (none within the wait, a change of the sender's metadata, or an error).
struct NdiCapture {
    NDIlib_frame_type_e type = NDIlib_frame_type_none;
    NdiVideoFrame video;
    NdiAudioFrame audio;
};

class NdiReceiver {
public:
    // A receiver named `name`; none when the runtime would not make one.
    static std::optional<NdiReceiver> create(NdiRuntimePtr runtime, const std::string& name, int bandwidth,
                                             int colour_format = NDIlib_recv_color_format_RGBX_RGBA);

    NdiReceiver(NdiReceiver&& other) noexcept;
    NdiReceiver& operator=(NdiReceiver&& other) noexcept;
    NdiReceiver(const NdiReceiver&) = delete;
    NdiReceiver& operator=(const NdiReceiver&) = delete;
    ~NdiReceiver();

    // Points the receiver at `source`, or disconnects it when there is none.
    void connect(const std::optional<NdiSource>& source) const;
    // Waits up to `wait_ms` for the next frame.
    NdiCapture capture(std::uint32_t wait_ms) const;

    const NdiRuntime& runtime() const { return *runtime_; }
    NDIlib_recv_instance_t handle() const { return receiver_; }

private:
    NdiReceiver(NdiRuntimePtr runtime, NDIlib_recv_instance_t receiver)
        : runtime_(std::move(runtime)), receiver_(receiver)
    {
    }
    NdiRuntimePtr runtime_;
    NDIlib_recv_instance_t receiver_ = nullptr;  // none once moved from
};

}  // namespace kelmar
