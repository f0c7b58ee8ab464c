#include "ndi/state.hpp"

namespace kelmar {

std::uint64_t ndi_now_ms(Clock::time_point epoch)
{
    const auto now = app_clock().now();
    if (now < epoch) return 1;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch).count()) + 1;
}

void PicturePageLink::attach(std::shared_ptr<PageFrameSink> sink)
{
    std::lock_guard lk(mutex_);
    channel_ = std::move(sink);
}

void PicturePageLink::detach()
{
    std::lock_guard lk(mutex_);
    channel_.reset();
}

bool PicturePageLink::wants_pictures() const
{
    const std::uint64_t alive = last_alive_ms_.load();
    if (alive == 0) return false;
    const std::uint64_t now = ndi_now_ms(epoch_);
    if ((now > alive ? now - alive : 0) > 11999) return false;
    std::lock_guard lk(mutex_);
    return channel_ != nullptr;
}

void PicturePageLink::send(std::span<const std::uint8_t> message)
{
    std::shared_ptr<PageFrameSink> sink;
    {
        std::lock_guard lk(mutex_);
        sink = channel_;
    }
    if (!sink) return;
    if (sink->send(message)) {
        sent_.fetch_add(1);
        return;
    }
    if (refused_.fetch_add(1) == 0)
        log_info(kNdiLogArea, "the page's frame channel refused a frame; dropping it until the page asks again");
    std::lock_guard lk(mutex_);
    if (channel_ == sink) channel_.reset();
}

bool set_receiver_source(ReceiverSource& cell, std::optional<NdiSource> source)
{
    std::lock_guard lk(cell.mutex_);
    if (!cell.source_ && !source) return false;
    if (cell.source_ && source && *cell.source_ == *source) return false;
    cell.source_ = std::move(source);
    cell.generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void NdiState::install_channel_provider(DeskChannelProvider provider)
{
    channel_provider_.with([&](DeskChannelProvider& installed) {
        if (!installed) installed = std::move(provider);
    });
}

}  // namespace kelmar
