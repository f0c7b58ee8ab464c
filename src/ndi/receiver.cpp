/*
 * Ties the NDI runtime's receiver handles and lent frames to C++ objects. A receiver is created
 * without a source, connected later, then captured from; each captured frame carries the runtime
 * and the handle it needs to free itself.
 */
#include "ndi/receiver.hpp"

namespace kelmar {

template <>
void NdiFrame<NDIlib_video_frame_v2_t>::free()
{
    // Clearing `runtime_` first marks the frame as given back, so the destructor after an explicit
    // free() does nothing.
    if (auto* rt = std::exchange(runtime_, nullptr)) rt->recv_free_video_v2(receiver_, &frame_);
}

template <>
void NdiFrame<NDIlib_audio_frame_v3_t>::free()
{
    if (auto* rt = std::exchange(runtime_, nullptr)) rt->recv_free_audio_v3(receiver_, &frame_);
}

std::optional<NdiReceiver> NdiReceiver::create(NdiRuntimePtr runtime, const std::string& name, int bandwidth,
                                               int colour_format)
{
    NDIlib_recv_create_v3_t settings{{nullptr, nullptr}, static_cast<NDIlib_recv_color_format_e>(colour_format),
                                     static_cast<NDIlib_recv_bandwidth_e>(bandwidth), false, name.c_str()};
    NDIlib_recv_instance_t receiver = runtime->recv_create_v3(&settings);
    if (!receiver) return std::nullopt;
    return NdiReceiver(std::move(runtime), receiver);
}

NdiReceiver::NdiReceiver(NdiReceiver&& other) noexcept
    : runtime_(std::move(other.runtime_)), receiver_(std::exchange(other.receiver_, nullptr))
{
}

NdiReceiver& NdiReceiver::operator=(NdiReceiver&& other) noexcept
{
    if (this != &other) {
        // The old handle goes back through the runtime that made it, so this comes before
        // `runtime_` is replaced.
        if (receiver_) runtime_->recv_destroy(receiver_);
        runtime_ = std::move(other.runtime_);
        receiver_ = std::exchange(other.receiver_, nullptr);
    }
    return *this;
}

NdiReceiver::~NdiReceiver()
{
    // Null after a move, so only the last owner destroys the handle.
    if (receiver_) runtime_->recv_destroy(receiver_);
}

void NdiReceiver::connect(const std::optional<NdiSource>& source) const
{
    connect_ndi_receiver(*runtime_, receiver_, source);
}

NdiCapture NdiReceiver::capture(std::uint32_t wait_ms) const
{
    NDIlib_video_frame_v2_t video{};
    NDIlib_audio_frame_v3_t audio{};
    NdiCapture out;
    out.type = runtime_->recv_capture_v3(receiver_, &video, &audio, nullptr, wait_ms);
    // Only the structure matching the returned type is wrapped; for other types both members stay
    // empty and free nothing.
    if (out.type == NDIlib_frame_type_video) out.video = NdiVideoFrame(*runtime_, receiver_, video);
    else if (out.type == NDIlib_frame_type_audio) out.audio = NdiAudioFrame(*runtime_, receiver_, audio);
    return out;
}

}  // namespace kelmar
