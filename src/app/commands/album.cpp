// The clip album commands: the card summary, the clip list, the camera's address for the
// Clips page, the clip copy, deleting clips, formatting the card and the Clips window.
#include "app/app_state.hpp"
#include "app/camera_host.hpp"
#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "camera_http/album/album.hpp"

#include <fmt/format.h>

namespace kelmar {

namespace {

constexpr std::string_view no_sd_card = "This camera has no SD card to look at.";

// The host of a camera whose card may be changed: the panel is not locked and the camera
// is not recording on its card.
Async<Result<std::string>> album_camera_guard(AppState& state, std::uint64_t index)
{
    if (state.locked.load()) co_return make_error(std::string(camera_texts::panel_locked));
    auto host = co_await http_camera_host(state, index);
    if (!host) co_return make_error(std::string(no_sd_card));
    if (snapshot_channel_state(*state.channels[index]).is_recording)
        co_return make_error("Stop the camera's recording first.");
    co_return std::move(*host);
}

struct AlbumTarget {
    std::string host;
    std::string name;
};

Async<Result<AlbumTarget>> album_camera_target(AppState& state, std::uint64_t index)
{
    auto host = co_await http_camera_host(state, index);
    if (!host) co_return make_error(std::string(no_sd_card));
    auto desk = co_await state.desk().lock();
    co_return AlbumTarget{std::move(*host), desk->channels[index].name};
}

Async<CommandAnswer> album_info(CommandContext c)
{
    const auto index = c.args.index();
    auto host = co_await http_camera_host(*c.state, index);
    if (!host) co_return make_error(std::string(no_sd_card));
    auto info = co_await album_read_info(std::move(*host));
    if (!info) co_return make_error(info.error());
    co_return json_answer(album_info_json(*info));
}

Async<CommandAnswer> album_list(CommandContext c)
{
    const auto index = c.args.index();
    const auto offset = c.args.get<std::uint32_t>("offset");
    const auto count = c.args.get<std::uint32_t>("count");
    auto host = co_await http_camera_host(*c.state, index);
    if (!host) co_return make_error(std::string(no_sd_card));
    auto clips = co_await album_list_clips(std::move(*host), offset, count);
    if (!clips) co_return make_error(clips.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& clip : *clips) out.push_back(album_clip_json(clip));
    co_return json_answer(out);
}

Async<CommandAnswer> album_target(CommandContext c)
{
    auto target = co_await album_camera_target(*c.state, c.args.index());
    if (!target) co_return make_error(target.error());
    co_return json_answer({{"host", target->host}, {"name", target->name}});
}

Async<CommandAnswer> album_download(CommandContext c)
{
    ClipDownload job;
    const auto index = c.args.index();
    job.path = c.args.text("path");
    job.preview = c.args.boolean("preview");
    job.dir = c.args.text("dir");
    job.name = c.args.get_optional<std::string>("name");
    auto host = co_await http_camera_host(*c.state, index);
    if (!host) co_return make_error(std::string(no_sd_card));
    if (!is_clip_path(job.path)) co_return make_error(fmt::format("Not a clip on the card: {}", job.path));
    job.host = std::move(*host);
    job.blocking = &c.app.runtime().blocking_pool();
    AppHandle* app = &c.app;
    job.progress = [app, path = job.path](std::uint64_t done, std::uint64_t total) {
        nlohmann::ordered_json payload = {{"path", path}, {"done", done}, {"total", total}};
        app->emit_event("album-progress", payload.dump());
    };
    auto dest = co_await download_clip(std::move(job));
    if (!dest) co_return make_error(dest.error());
    co_return json_answer(nlohmann::ordered_json(dest->string()));
}

Async<CommandAnswer> album_delete(CommandContext c)
{
    const auto index = c.args.index();
    auto paths = c.args.get<std::vector<std::string>>("paths");
    auto host = co_await album_camera_guard(*c.state, index);
    if (!host) co_return make_error(host.error());
    if (paths.empty()) co_return null_answer();
    for (const auto& p : paths) {
        if (!is_clip_path(p)) co_return make_error(fmt::format("Not a clip on the card: {}", p));
    }
    auto done = co_await album_delete_clips(std::move(*host), std::move(paths));
    if (!done) co_return make_error(done.error());
    co_return null_answer();
}

Async<CommandAnswer> album_format(CommandContext c)
{
    auto host = co_await album_camera_guard(*c.state, c.args.index());
    if (!host) co_return make_error(host.error());
    auto done = co_await album_format_card(std::move(*host));
    if (!done) co_return make_error(done.error());
    co_return null_answer();
}

// The Clips window of a camera: brought to the front when open, made otherwise.
Async<CommandAnswer> album_open(CommandContext c)
{
    const auto index = c.args.index();
    auto target = co_await album_camera_target(*c.state, index);
    if (!target) co_return make_error(target.error());
    const std::string label = fmt::format("clips{}", index);
    if (c.app.has_window(label)) {
        (void)c.app.unminimize_window(label);
        auto focused = c.app.focus_window(label);
        if (!focused) co_return make_error(focused.error());
        co_return null_answer();
    }
    WindowSpec spec;
    spec.label = label;
    spec.url = fmt::format("index.html#clips={}", index);
    spec.title = fmt::format("Clips \u2014 {}", target->name);
    spec.width = 1180;
    spec.height = 760;
    spec.min_width = 820;
    spec.min_height = 520;
    // The page shows thumbnails and plays clips straight from this camera.
    spec.content_security_policy = clips_content_security_policy(target->host);
    auto opened = c.app.open_window(spec);
    if (!opened) co_return make_error(opened.error());
    co_return null_answer();
}

}  // namespace

void register_album_commands(CommandTable& t)
{
    t.add_task("album_info", album_info);
    t.add_task("album_list", album_list);
    t.add_task("album_target", album_target);
    t.add_task("album_download", album_download);
    t.add_task("album_delete", album_delete);
    t.add_task("album_format", album_format);
    t.add_task("album_open", album_open);
}

}  // namespace kelmar
