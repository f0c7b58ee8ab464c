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

void PicturePageLink::send(std::span<const std::uint8_t> message, NdiLog& log)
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
        log.append("the page's frame channel refused a frame; dropping it until the page asks again");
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

std::vector<NdiSource> NdiState::finder_sources() const
{
    std::lock_guard lk(finder_sources_mutex_);
    return finder_sources_;
}

void NdiState::set_finder_sources(std::vector<NdiSource> list)
{
    std::lock_guard lk(finder_sources_mutex_);
    finder_sources_ = std::move(list);
}

SourceUrlHistory NdiState::source_url_history() const
{
    std::lock_guard lk(source_urls_mutex_);
    return source_urls_;
}

void NdiState::install_channel_provider(DeskChannelProvider provider)
{
    std::lock_guard lk(provider_mutex_);
    if (!channel_provider_) channel_provider_ = std::move(provider);
}

DeskChannelProvider NdiState::channel_provider() const
{
    std::lock_guard lk(provider_mutex_);
    return channel_provider_;
}

}  // namespace kelmar
