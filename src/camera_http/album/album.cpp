#include "camera_http/album/album.hpp"

#include "camera_http/client/camera_url.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmar {

namespace {

bool clip_path_part(std::string_view part)
{
    if (part.empty() || part.size() > 64 || part == "." || part == "..") return false;
    for (const char ch : part) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                        ch == '_' || ch == '.';
        if (!ok) return false;
    }
    return true;
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

// ---- Records ---------------------------------------------------------------------------

nlohmann::ordered_json album_clip_json(const AlbumClip& c)
{
    return {{"path", c.path},         {"durationMs", c.duration_ms}, {"started", c.started},
            {"size", c.size},         {"previewSize", c.preview_size}, {"width", c.width},
            {"height", c.height},     {"framerate", c.framerate},      {"codec", c.codec}};
}

nlohmann::ordered_json album_info_json(const AlbumInfo& i)
{
    return {{"present", i.present},         {"clipCount", i.clip_count}, {"pictureCount", i.picture_count},
            {"totalBytes", i.total_bytes}, {"freeBytes", i.free_bytes}, {"secondsLeft", i.seconds_left}};
}

bool is_clip_path(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    return clip_path_part(text.substr(0, slash)) && clip_path_part(text.substr(slash + 1));
}

std::optional<AlbumClip> parse_album_clip(const nlohmann::json& e)
{
    auto path = reply_member<std::string>(e, "path");
    if (!path || !is_clip_path(*path)) return std::nullopt;
    auto number = [&e](std::string_view key) { return reply_member<std::uint64_t>(e, key).value_or(0); };
    AlbumClip c;
    c.path = std::move(*path);
    c.duration_ms = number("duration");
    c.started = number("ctime");
    c.size = number("size");
    c.preview_size = number("lrv_size");
    c.width = static_cast<std::uint32_t>(number("width"));
    c.height = static_cast<std::uint32_t>(number("height"));
    c.framerate = static_cast<std::uint32_t>(number("framerate"));
    if (auto codec = reply_member<std::string>(e, "codec")) c.codec = std::move(*codec);
    return c;
}

// ---- Reading the album -------------------------------------------------------------------

Async<Result<nlohmann::json>> album_get_json(std::string host, CameraEndpoint endpoint, std::string encoded_path)
{
    auto no_sense = [](std::string_view why) { return fmt::format("The camera's answer made no sense ({}).", why); };
    auto reply = co_await send_camera_request_to(camera_module_client(), std::move(host), endpoint, std::move(encoded_path));
    if (!reply) {
        if (reply.error().body_unreadable()) co_return make_error(no_sense(reply.error().http.description));
        co_return make_error(reply.error().wrapped());
    }
    if (!reply->success())
        co_return make_error(fmt::format("The camera refused the request (HTTP {}).", http_status_text(reply->status)));
    auto json = reply_json(reply->body);
    if (!json) co_return make_error(no_sense(json.error()));
    co_return std::move(*json);
}

std::uint32_t album_page_count(std::uint32_t count) { return count == 0 ? 1 : std::min<std::uint32_t>(count, 200); }

std::vector<AlbumClip> album_clips_from_reply(const nlohmann::json& reply)
{
    std::vector<AlbumClip> out;
    const auto* list = reply_list(reply, "filelist");
    if (!list) return out;
    for (const auto& e : *list) {
        if (auto clip = parse_album_clip(e)) out.push_back(std::move(*clip));
    }
    return out;
}

Async<Result<std::vector<AlbumClip>>> album_list_clips(std::string host, std::uint32_t offset, std::uint32_t count)
{
    // The endpoint's query takes the two numbers; nothing else reaches the URL.
    std::string target = "/camera/album/filelist?offset=" + std::to_string(offset) +
                         "&count=" + std::to_string(album_page_count(count)) + "&seek=newest&filter=video";
    auto reply = co_await album_get_json(std::move(host), camera_endpoints::album_list, std::move(target));
    if (!reply) co_return make_error(reply.error());
    co_return album_clips_from_reply(*reply);
}

Async<Result<AlbumInfo>> album_read_info(std::string host)
{
    auto settings = co_await album_get_json(host, camera_endpoints::album_setting_info,
                                            std::string(camera_endpoints::album_setting_info.path));
    if (!settings) co_return make_error(settings.error());
    AlbumInfo info;
    // A reply without a card object reads as no card.
    const nlohmann::json* card = reply_object(*settings, "sdcard");
    auto card_number = [card](std::string_view key) {
        return card ? reply_member<std::uint64_t>(*card, key).value_or(0) : 0;
    };
    const std::uint64_t status = card_number("status");
    const std::uint64_t total = card_number("total");
    info.present = status > 0 && total > 0;
    info.total_bytes = total * 1024;
    info.free_bytes = card_number("available") * 1024;
    info.seconds_left = card_number("avail_time");
    if (info.present) {
        auto counts = co_await album_get_json(std::move(host), camera_endpoints::album_info,
                                              std::string(camera_endpoints::album_info.path));
        if (!counts) co_return make_error(counts.error());
        info.clip_count = static_cast<std::uint32_t>(reply_member<std::uint64_t>(*counts, "video_cnt").value_or(0));
        info.picture_count = static_cast<std::uint32_t>(reply_member<std::uint64_t>(*counts, "picture_cnt").value_or(0));
    }
    co_return info;
}

// ---- Copying a clip ----------------------------------------------------------------------

std::string clean_clip_name(std::string_view name)
{
    const std::string_view trimmed = trim_white_space(name);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < trimmed.size() && chars < 120; ++chars) {
        const std::string_view rest = trimmed.substr(at);
        int len = utf8_sequence_length(rest);
        if (len <= 0) len = len < 0 ? -len : static_cast<int>(rest.size());
        const std::string_view ch = rest.substr(0, static_cast<std::size_t>(len));
        const auto b0 = static_cast<unsigned char>(ch[0]);
        const bool c0_or_del = ch.size() == 1 && (b0 < 32 || b0 == 127);
        const bool c1 = ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
        if (c0_or_del || c1 || ch == "/" || ch == "\\" || ch == ":")
            out += '-';
        else
            out += ch;
        at += ch.size();
    }
    std::string_view result = trim_white_space(out);
    while (!result.empty() && result.front() == '.') result.remove_prefix(1);
    while (!result.empty() && result.back() == '.') result.remove_suffix(1);
    return std::string(result);
}

namespace {

bool entry_exists(const std::filesystem::path& p)
{
    // Any kind of entry; a link counts by what it points to, and a dangling link still
    // holds its name.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

std::filesystem::path part_path(const std::filesystem::path& dest)
{
    std::filesystem::path p = dest;
    p += ".part";
    return p;
}

struct NameParts {
    std::string base;
    std::string ext;
};

NameParts name_parts(std::string_view clip_path, bool preview, const std::optional<std::string>& name)
{
    const std::string_view file = clip_path.substr(clip_path.rfind('/') + 1);
    const auto dot = file.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : std::string(file.substr(dot));
    const std::string stem(dot == std::string_view::npos ? file : file.substr(0, dot));
    const std::string cleaned = name ? clean_clip_name(*name) : std::string();
    if (!cleaned.empty()) return {cleaned, ext};
    return {preview ? stem + "_720p" : stem, ext};
}

std::string candidate(const NameParts& n, unsigned number)
{
    return number < 2 ? n.base + n.ext : fmt::format("{} {}{}", n.base, number, n.ext);
}

// The first candidate from `number` on whose name and temporary name are both free.
std::pair<std::filesystem::path, unsigned> free_name(const std::filesystem::path& folder, const NameParts& n,
                                                     unsigned number)
{
    for (;; ++number) {
        std::filesystem::path p = folder / candidate(n, number);
        if (!entry_exists(p) && !entry_exists(part_path(p))) return {p, number};
    }
}

// Renames `from` to `to` only when `to` does not exist.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The temporary file, written on the blocking pool when there is one. A write error is
// kept and reported at the next write or at the flush.
class PartFile {
public:
    explicit PartFile(asio::thread_pool* pool) : pool_(pool) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates the file new: never an existing file, never through a link.
    Async<int> create(std::filesystem::path path)
    {
        auto job = [&, path] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            return fd < 0 ? errno : (fd_ = fd, 0);
        };
        co_return co_await blocking(job);
    }
    // 0, or the error of an earlier write.
    Async<int> write(std::string piece)
    {
        if (error_) co_return error_;
        auto job = [&, data = std::move(piece)] {
            std::size_t at = 0;
            while (at < data.size()) {
                const ssize_t n = ::write(fd_, data.data() + at, data.size() - at);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                at += static_cast<std::size_t>(n);
            }
            return 0;
        };
        error_ = co_await blocking(job);
        co_return error_;
    }
    Async<int> flush()
    {
        if (error_) co_return error_;
        auto job = [&] { return ::fsync(fd_) == 0 ? 0 : errno; };
        co_return co_await blocking(job);
    }
    Async<int> close()
    {
        auto job = [&] {
            const int rc = ::close(fd_);
            fd_ = -1;
            return rc == 0 ? 0 : errno;
        };
        co_return co_await blocking(job);
    }

private:
    template <class F>
    Async<int> blocking(F& f)
    {
        if (!pool_) co_return f();
        co_return co_await run_blocking(*pool_, std::ref(f));
    }

    asio::thread_pool* pool_;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

std::filesystem::path clip_file_name(const std::filesystem::path& folder, std::string_view clip_path, bool preview,
                                     const std::optional<std::string>& name)
{
    return free_name(folder, name_parts(clip_path, preview, name), 1).first;
}

Async<Result<std::filesystem::path>> download_clip(ClipDownload job)
{
    // The caller has passed the path through is_clip_path; a path that did not pass never
    // reaches a URL or a file name.
    if (!is_clip_path(job.path)) co_return make_error(fmt::format("Not a clip on the card: {}", job.path));
    {
        std::error_code ec;
        if (!std::filesystem::is_directory(job.dir, ec) || ec) co_return make_error("That folder is not there.");
    }
    const CameraEndpoint endpoint = job.preview ? camera_endpoints::clip_preview_download : camera_endpoints::clip_download;
    auto url = camera_http_url(job.host, fmt::format(fmt::runtime(endpoint.path), job.path));
    if (!url) co_return make_error(url.error());
    HttpRequest req;
    req.method = HttpMethod::get;
    req.url = std::move(*url);
    // The request itself has no overall limit; the answer's head gets as long as a piece.
    req.limits.connect = job.piece_timeout;
    req.limits.head = job.piece_timeout;
    auto opened = co_await camera_module_client().open(std::move(req));
    if (!opened) co_return make_error(fmt::format("The camera did not answer ({}).", opened.error().description));
    HttpBodyReader reader = std::move(*opened);
    if (!reader.head().success())
        co_return make_error(fmt::format("The camera refused the clip (HTTP {}).", http_status_text(reader.head().status)));
    std::uint64_t total = 0;
    if (auto len = reader.head().header("Content-Length")) {
        try {
            total = std::stoull(std::string(*len));
        } catch (...) {
            total = 0;
        }
    }

    // A free name whose temporary file can be made new; a name taken meanwhile moves on.
    const NameParts parts = name_parts(job.path, job.preview, job.name);
    PartFile file(job.blocking);
    auto [dest, number] = free_name(job.dir, parts, 1);
    for (;;) {
        const int err = co_await file.create(part_path(dest));
        if (err == 0) break;
        if (err != EEXIST && err != ELOOP) co_return make_error(fmt::format("Could not write the file ({}).", error_text(err)));
        std::tie(dest, number) = free_name(job.dir, parts, number + 1);
    }
    const std::filesystem::path part = part_path(dest);

    auto last_progress = app_clock().now();
    std::uint64_t done = 0;
    std::optional<std::string> failure;
    for (;;) {
        auto piece = co_await reader.next_piece(job.piece_timeout);
        if (!piece) {
            const HttpFailure& f = piece.error();
            if (f.timed_out) {
                failure = "The camera stopped sending.";
            } else if (f.stage == HttpStage::body && !f.too_large && total != 0 && done < total) {
                // The connection ended before the announced length: the client reports a
                // cut-off body as a read error; the user learns how much arrived.
                break;
            } else {
                failure = fmt::format("The copy broke off ({}).", f.description);
            }
            break;
        }
        if (!*piece) {
            if (const int err = co_await file.flush()) failure = error_text(err);
            break;
        }
        const std::size_t len = (*piece)->size();
        if (const int err = co_await file.write(std::move(**piece))) {
            failure = fmt::format("Could not write the file ({}).", error_text(err));
            break;
        }
        done += len;
        const auto now = app_clock().now();
        if (now - last_progress >= job.progress_every) {
            last_progress = now;
            if (job.progress) job.progress(done, total);
        }
    }
    co_await file.close();
    if (!failure && total != 0 && done != total) failure = fmt::format("Only {} of {} bytes arrived.", done, total);
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        co_return make_error(*failure);
    }
    // Never replaces a file: a name taken since it was probed moves on to the next.
    for (;;) {
        const int err = rename_no_replace(part, dest);
        if (err == 0) break;
        if (err != EEXIST) co_return make_error(fmt::format("Could not finish the file ({}).", error_text(err)));
        std::filesystem::path next;
        do {
            ++number;
            next = job.dir / candidate(parts, number);
        } while (entry_exists(next));
        dest = std::move(next);
    }
    if (job.progress) job.progress(done, done);
    co_return dest;
}

// ---- Changing the card ----------------------------------------------------------------------

Result<void> album_request(int status, const std::optional<nlohmann::json>& answer, std::string_view action)
{
    const std::optional<std::int64_t> code = answer ? reply_member<std::int64_t>(*answer, "code") : std::nullopt;
    if (status >= 200 && status <= 299 && (!code || *code == 200)) return {};
    return make_error(fmt::format("The camera would not {} ({}).", action, refusal_reason(answer)));
}

namespace {

Async<Result<void>> album_change(std::string host, CameraEndpoint endpoint, nlohmann::json body, std::string_view action)
{
    auto reply = co_await send_camera_request(camera_module_client(), std::move(host), endpoint, std::move(body));
    if (!reply) co_return make_error(reply.error().wrapped());
    co_return album_request(reply->status, reply_json_or_none(reply->body), action);
}

}  // namespace

Async<Result<void>> album_delete_clips(std::string host, std::vector<std::string> paths)
{
    nlohmann::json list = nlohmann::json::array();
    for (auto& p : paths) list.push_back({{"path", std::move(p)}});
    nlohmann::json body = {{"filelist", std::move(list)}};
    co_return co_await album_change(std::move(host), camera_endpoints::album_delete, std::move(body), "delete the clips");
}

Async<Result<void>> album_format_card(std::string host)
{
    nlohmann::json body = {{"format", 0}};
    co_return co_await album_change(std::move(host), camera_endpoints::format_card, std::move(body), "format the card");
}

}  // namespace kelmar
