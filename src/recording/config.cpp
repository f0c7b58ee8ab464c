/*
 * Keeps the format table, the normal form of the settings and their way to and from disk. Reading
 * parses the text, fills a config through the record that config_record builds, then normalizes
 * it; a failure that is caught on the way gives the defaults instead of an error. Writing uses the
 * same record, so both directions share one set of keys, but it stores the values as given without
 * normalizing them.
 */
#include "recording/config.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace kelmar {

namespace {

struct FormatRow {
    RecordFormat format;
    std::string_view name;
    std::string_view log_name;
    std::string_view extension;
};

// Row order must follow the enum's numbers, because row_of indexes by value: a row out of place
// would give one format another's name and extension.
constexpr FormatRow kFormats[kRecordFormatCount] = {
    {RecordFormat::proResProxy, "proResProxy", "ProResProxy", "mov"},
    {RecordFormat::proResLT, "proResLT", "ProResLT", "mov"},
    {RecordFormat::proRes422, "proRes422", "ProRes422", "mov"},
    {RecordFormat::proResHQ, "proResHQ", "ProResHQ", "mov"},
    {RecordFormat::proRes4444, "proRes4444", "ProRes4444", "mov"},
    {RecordFormat::h264, "h264", "H264", "mp4"},
    {RecordFormat::h265, "h265", "H265", "mp4"},
    {RecordFormat::ndiPassthrough, "ndiPassthrough", "NdiPassthrough", "mov"},
};

// There is no range check, so f must be one of the enumerators.
const FormatRow& row_of(RecordFormat f) { return kFormats[static_cast<std::size_t>(f)]; }

// Used for reading only, while writing takes the name column of kFormats. A name changed in just
// one of the two would be written but no longer read back.
constexpr JsonEnumName<RecordFormat> kFormatNames[] = {
    {"proResProxy", RecordFormat::proResProxy}, {"proResLT", RecordFormat::proResLT},
    {"proRes422", RecordFormat::proRes422},     {"proResHQ", RecordFormat::proResHQ},
    {"proRes4444", RecordFormat::proRes4444},   {"h264", RecordFormat::h264},
    {"h265", RecordFormat::h265},               {"ndiPassthrough", RecordFormat::ndiPassthrough},
};

// The keys of recording.json, for reading and writing.
const JsonRecord<RecordingConfig>& config_record()
{
    // Built at the first call and shared from then on; initialization of a local static is
    // thread-safe.
    static const JsonRecord<RecordingConfig> record = JsonRecord<RecordingConfig>("RecordingConfig")
                                                          .optional("format", &RecordingConfig::format)
                                                          .optional("frameRate", &RecordingConfig::frame_rate)
                                                          .optional("splitMinutes", &RecordingConfig::split_minutes)
                                                          .optional("folderA", &RecordingConfig::folder_a)
                                                          .optional("folderB", &RecordingConfig::folder_b)
                                                          .optional("armed", &RecordingConfig::armed);
    return record;
}

}  // namespace

std::string_view record_format_name(RecordFormat f) { return row_of(f).name; }
std::string_view record_format_log_name(RecordFormat f) { return row_of(f).log_name; }
std::string_view record_format_extension(RecordFormat f) { return row_of(f).extension; }

RecordFormat JsonRead<RecordFormat>::read(const JsonValue& v) { return read_json_enum(v, kFormatNames, "RecordFormat"); }

RecordingConfig JsonRead<RecordingConfig>::read(const JsonValue& v) { return config_record().read(v); }

RecordingConfig normalize_recording_config(RecordingConfig c)
{
    // An unlisted rate is not rounded to the nearest: 59 becomes 25, not 60.
    if (c.frame_rate != 25 && c.frame_rate != 30 && c.frame_rate != 50 && c.frame_rate != 60) c.frame_rate = 25;
    // The limit is one day. Zero stays as it is and means no split by time.
    if (c.split_minutes > 1440) c.split_minutes = 1440;
    c.armed.resize(kRecordSlots, false);
    // A folder of nothing but white space becomes empty.
    c.folder_a = std::string(trim_white_space(c.folder_a));
    c.folder_b = std::string(trim_white_space(c.folder_b));
    return c;
}

nlohmann::ordered_json JsonWrite<RecordFormat>::write(RecordFormat f, JsonForm) { return record_format_name(f); }

nlohmann::ordered_json recording_config_to_value(const RecordingConfig& c) { return config_record().write(c); }

RecordingConfig read_recording_config_file(const std::optional<std::filesystem::path>& path)
{
    // The defaults are already in normal form (25, no split, eight false flags, empty folders), so
    // these early returns skip the normalizing.
    if (!path) return RecordingConfig{};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return RecordingConfig{};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return RecordingConfig{};
    auto read = read_json_text(text.str(), JsonRead<RecordingConfig>::read);
    if (!read) return RecordingConfig{};
    return normalize_recording_config(std::move(*read));
}

Result<void> write_recording_config_file(const std::filesystem::path& path, const RecordingConfig& c)
{
    std::error_code ec;
    // A bare file name has no parent to create, and a folder that already exists leaves ec clear.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return make_error(fmt::format("The recording settings could not be saved: could not create {} ({}).",
                                      path.parent_path().string(), ec.message()));
    auto r = replace_file(path, write_json_pretty(recording_config_to_value(c)));
    if (!r)
        return make_error(
            fmt::format("The recording settings could not be saved: {} ({}).", path.string(), r.error().text()));
    return {};
}

std::vector<RecordFormat> recordable_formats(RecordBackends b)
{
    std::vector<RecordFormat> out;
    for (const auto& row : kFormats) {
        // With only the library this gives the seven formats before ndiPassthrough, with only the
        // program just ndiPassthrough, and with neither an empty list.
        if (uses_recorder_library(row.format) ? b.library : b.record_program) out.push_back(row.format);
    }
    return out;
}

}  // namespace kelmar
