// Show documents ("kshw"): what of the desk belongs to one production, saved from the desk
// and opened into it. This file holds the document's records, its reader and its writer,
// the conversion between the document and the desk, and the file names and the file
// input/output of opening and saving. Applying an opened show to the running channels is
// the show operations' work, above the channel engine.
//
// The written form has the keys of every object in ascending byte order at every level,
// absent optional values left out, two-space indent and no final newline. The reader
// follows the desk records' rules (exact keys, unknown keys skipped, a repeated record key
// an error, null meaning "not given" for optional keys).
#pragma once

#include "core/result.hpp"
#include "desk/records.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

inline constexpr std::string_view kShowExtension = "kshw";
inline constexpr std::uint32_t kShowFormat = 1;
inline constexpr std::string_view kShowAppVersion = "0.8.4";

struct ShowTally {
    TallyKind kind = TallyKind::none;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ShowTally&) const = default;
};

struct ShowSpeeds {
    std::int32_t pan = 0;
    std::int32_t tilt = 0;
    std::int32_t zoom = 0;
    bool operator==(const ShowSpeeds&) const = default;
};

// One camera slot as a show holds it; every optional member is left out of the document
// when not given. A show never carries a password.
struct ShowChannel {
    std::uint64_t id = 0;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    bool is_enabled = false;
    std::optional<ProtocolKind> protocol_kind;
    std::optional<ViscaTransport> visca_transport;
    std::optional<std::string> username;
    std::optional<std::string> ndi_source;
    std::optional<std::string> tally_key;
    std::optional<bool> is_record_armed;
    std::optional<bool> is_exp_recall_enabled;
    std::optional<MidiBinding> midi_binding;
    std::optional<std::map<std::int32_t, bool>> preset_tracking;
    std::optional<std::map<std::int32_t, std::int32_t>> preset_focus;
    std::optional<std::map<std::int32_t, PresetAdvancedTracking>> preset_advanced_tracking;
    std::optional<std::set<std::int32_t>> preset_stored;
    std::optional<std::map<std::int32_t, PresetExposure>> preset_exposure;
    bool operator==(const ShowChannel&) const = default;
};

struct ShowFile {
    std::uint32_t version = kShowFormat;
    std::string saved_at;
    std::string app_version{kShowAppVersion};
    std::vector<ShowChannel> channels;
    ShowTally tally;
    std::string view_mode;
    std::optional<ShowSpeeds> speeds;
    std::optional<MidiControlMap> midi_map;
    std::optional<CameraState> camera_state;
    std::optional<double> preset_tracking_delay;
    bool operator==(const ShowFile&) const = default;
};

// ---------------------------------------------------------------------------
// The document

// Reads a document's text: leading byte-order marks skipped, then the records; the
// errors are "That file is not a Kelmar show: {}" with the reader's message and
// position, and "This show was saved by a newer version of Kelmar (format {}). Update
// Kelmar to open it." for a version of 2 or more.
Result<ShowFile> parse_show_document(std::string_view text);

// The document of `desk`, saved at `saved_at`: one ShowChannel per desk channel in slot
// order; blank user names and NDI sources, unset tally keys and bindings and empty preset
// maps left out; never a password.
ShowFile show_file_from_desk(const Desk& desk, std::string saved_at);

// The written text: sorted keys at every level, two-space indent, no final newline.
std::string write_show_document(const ShowFile& show);

// The configuration a ShowChannel gives its slot: a blank name becomes "CAM {id}", absent
// values take the slot defaults, the password is empty.
ChannelConfig show_channel_to_config(const ShowChannel& channel);

// The desk that opening `show` makes of `current`: slots 1..8 from the first ShowChannel
// with that id (else the slot's default), the view mode normalised, the tally source
// from the show (the password kept only for "obs"), and speeds, MIDI map, camera state
// and tracking delay from the show when given (MIDI map and camera state cleared when
// not). Not yet normalised to eight slots beyond that; the remote-control settings stay.
Desk desk_from_show(const ShowFile& show, const Desk& current);

// ---------------------------------------------------------------------------
// Files

// Reads a show file whole: "Could not open the show: {}" with the system's error text
// (also for text that is not UTF-8, for anything but a regular file, and for a file over
// kMaxShowFileBytes), else the document as parse_show_document reads it.
Result<ShowFile> read_show_file(const std::filesystem::path& path);
// Far above any real show (a few tens of kilobytes).
inline constexpr std::size_t kMaxShowFileBytes = 64u * 1024 * 1024;

// The file a save writes to: `path` itself when its file name has an extension (a dot
// after its first character) or when it has no file name, else `path` with ".kshw"
// appended.
std::filesystem::path show_save_target(const std::filesystem::path& path);

// The temporary name a save writes through: the target with its extension replaced by
// "kshw.saving" ("Show.json" → "Show.kshw.saving").
std::filesystem::path show_saving_path(const std::filesystem::path& target);

// Writes `text` to `target` through show_saving_path(target) with replace_file;
// "Could not save the show: {}" with the system's error text on failure, the target then
// untouched and no temporary file left behind. Blocking.
Result<void> write_show_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kelmar
