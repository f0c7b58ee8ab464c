// The SD-card clip album of the OBSBOT Tail cameras: the clip-path rule, the records of
// the card summary and of one clip, reading the camera's album answers, copying one clip
// file to a folder of the computer, and judging the answer to a delete or a format.
// Knows no channel and no desk: every function takes the camera host.
#pragma once

#include "camera_http/client/camera_http.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// ---- Records ---------------------------------------------------------------------------

struct AlbumClip {
    std::string path;
    std::uint64_t duration_ms = 0;
    std::uint64_t started = 0;
    std::uint64_t size = 0;
    std::uint64_t preview_size = 0;  // bytes of the camera's 720p copy
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t framerate = 0;
    std::string codec;
};
nlohmann::ordered_json album_clip_json(const AlbumClip& clip);

struct AlbumInfo {
    bool present = false;
    std::uint32_t clip_count = 0;
    std::uint32_t picture_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t seconds_left = 0;
};
nlohmann::ordered_json album_info_json(const AlbumInfo& info);

// ---- Paths -----------------------------------------------------------------------------

// folder/file: exactly one "/", both parts 1..64 characters of ASCII letters, digits,
// "-", "_" and ".", neither "." nor "..". Such a path goes into a URL and a file name
// without encoding and cannot leave either.
bool is_clip_path(std::string_view text);

// One element of the camera's `filelist`; nothing when it is not an object or its path
// is not a clip path.
std::optional<AlbumClip> parse_album_clip(const nlohmann::json& element);

// ---- Reading the album -------------------------------------------------------------------

// The album's own HTTP client, made on first use and kept for the process.
const HttpClient& album_client();

// GET of `encoded_path` (8 s for the whole exchange), read as JSON; failures in the
// album's words.
Async<Result<nlohmann::json>> album_get_json(std::string host, CameraEndpoint endpoint, std::string encoded_path);

// The count asked of the camera for a page of `count` clips (1..200).
std::uint32_t album_page_count(std::uint32_t count);
Async<Result<std::vector<AlbumClip>>> album_list_clips(std::string host, std::uint32_t offset, std::uint32_t count);
std::vector<AlbumClip> album_clips_from_reply(const nlohmann::json& reply);
Async<Result<AlbumInfo>> album_read_info(std::string host);

// ---- Copying a clip ----------------------------------------------------------------------

// The destination of a copy: the cleaned `name` or the camera's file stem (with "_720p"
// for a preview), its extension, and the first free number. A candidate is taken only
// when neither it nor its "{}.part" exists, so a copy never writes over a file of the
// user's.
std::filesystem::path clip_file_name(const std::filesystem::path& folder, std::string_view clip_path, bool preview,
                                     const std::optional<std::string>& name);
// `name` cleaned: trimmed, "/", "\", ":" and control characters replaced by "-", at most
// 120 characters, trimmed again, dots removed at both ends. Empty: no usable name.
std::string clean_clip_name(std::string_view name);

struct ClipDownload {
    std::string host;
    std::string path;  // passed is_clip_path
    bool preview = false;
    std::filesystem::path dir;
    std::optional<std::string> name;
    // Longest wait for each piece of the body (and for the answer's head).
    std::chrono::milliseconds piece_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds progress_every = std::chrono::milliseconds(200);
    // Called with (done, total) while the copy runs and once when it is complete.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Where the file work runs; inline when none.
    asio::thread_pool* blocking = nullptr;
};

// Streams the clip into "{dest}.part" (created new, never through a link) and renames it
// to the destination without ever replacing a file: answers the finished file's path.
Async<Result<std::filesystem::path>> download_clip(ClipDownload job);

// ---- Changing the card ----------------------------------------------------------------------

// Success when the status is 2xx and the answer's integer `code`, if any, is 200; else
// "The camera would not {action} ({reason})."
Result<void> album_request(int status, const std::optional<nlohmann::json>& answer, std::string_view action);

// POST /camera/album/delete with the paths (all clip paths) and POST of the card format.
Async<Result<void>> album_delete_clips(std::string host, std::vector<std::string> paths);
Async<Result<void>> album_format_card(std::string host);

}  // namespace kelmar
