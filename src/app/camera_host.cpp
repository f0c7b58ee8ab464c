#include "app/camera_host.hpp"

#include "camera_http/client/camera_http.hpp"

namespace kelmar {

Async<std::optional<std::string>> http_camera_host(AppState& state, std::size_t index)
{
    auto desk = co_await state.desk().lock();
    if (index >= desk->channels.size()) co_return std::nullopt;
    co_return http_camera_host_of(desk->channels[index]);
}

}  // namespace kelmar
