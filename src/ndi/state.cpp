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
    std::lock_guard lk(mutex);
    channel = std::move(sink);
}

void PicturePageLink::detach()
{
    std::lock_guard lk(mutex);
    channel.reset();
}

bool page_wants_pictures(PicturePageLink& page)
{
    const std::uint64_t alive = page.last_alive_ms.load();
    if (alive == 0) return false;
    const std::uint64_t now = ndi_now_ms(page.epoch);
    if ((now > alive ? now - alive : 0) > 11999) return false;
    std::lock_guard lk(page.mutex);
    return page.channel != nullptr;
}

void send_picture_to_page(PicturePageLink& page, NdiLog& log, std::span<const std::uint8_t> message)
{
    std::shared_ptr<PageFrameSink> sink;
    {
        std::lock_guard lk(page.mutex);
        sink = page.channel;
    }
    if (!sink) return;
    if (sink->send(message)) {
        page.sent.fetch_add(1);
        return;
    }
    if (page.refused.fetch_add(1) == 0)
        log.append("the page's frame channel refused a frame; dropping it until the page asks again");
    std::lock_guard lk(page.mutex);
    if (page.channel == sink) page.channel.reset();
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
    std::lock_guard lk(providerMutex_);
    if (!channelProvider_) channelProvider_ = std::move(provider);
}

DeskChannelProvider NdiState::channel_provider() const
{
    std::lock_guard lk(providerMutex_);
    return channelProvider_;
}

}  // namespace kelmar
