/*
 * Turns a desk into a show document and back, and moves that document to and from disk. Saving
 * goes from Desk to ShowFile to sorted JSON text to a replaced file. Opening runs the other way,
 * through a size-limited read, a UTF-8 check, the record tables and a version check, and ends in a
 * new Desk laid over the current one. The same tables drive reading and writing, so each key is
 * named in one place.
 */
#include "desk/show_file.hpp"

#include "core/files.hpp"
#include "core/strict_json.hpp"
#include "desk/desk_file.hpp"
#include "desk/desk_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmar {

// Declared ahead of the tables that use them as fields.
template <>
struct JsonRead<ShowTally> {
    static ShowTally read(const JsonValue& v);
};
template <>
struct JsonWrite<ShowTally> {
    static nlohmann::ordered_json write(const ShowTally& v, JsonForm form);
};
template <>
struct JsonRead<ShowSpeeds> {
    static ShowSpeeds read(const JsonValue& v);
};
template <>
struct JsonWrite<ShowSpeeds> {
    static nlohmann::ordered_json write(const ShowSpeeds& v, JsonForm form);
};
template <>
struct JsonRead<ShowChannel> {
    static ShowChannel read(const JsonValue& v);
};
template <>
struct JsonWrite<ShowChannel> {
    static nlohmann::ordered_json write(const ShowChannel& v, JsonForm form);
};

namespace {

using ojson = nlohmann::ordered_json;

// ---- record tables: the keys of each record, for reading and writing; what is not
// given is left out of the document ----

const JsonRecord<ShowTally>& show_tally_record()
{
    // Built on the first call and shared afterwards. The table has no password key, so a tally
    // password cannot reach a document through it.
    static const JsonRecord<ShowTally> r = JsonRecord<ShowTally>("ShowTally")
                                               .required("kind", &ShowTally::kind)
                                               .required("host", &ShowTally::host)
                                               .required("port", &ShowTally::port);
    return r;
}

const JsonRecord<ShowSpeeds>& show_speeds_record()
{
    static const JsonRecord<ShowSpeeds> r = JsonRecord<ShowSpeeds>("ShowSpeeds")
                                                .required("pan", &ShowSpeeds::pan)
                                                .required("tilt", &ShowSpeeds::tilt)
                                                .required("zoom", &ShowSpeeds::zoom);
    return r;
}

const JsonRecord<ShowChannel>& show_channel_record()
{
    using C = ShowChannel;
    // A document with only the five required keys still reads; show_channel_to_config fills in the
    // rest. omit_if_absent belongs to the key just before it, so it is repeated for each.
    static const JsonRecord<C> r = JsonRecord<C>("ShowChannel")
                                       .required("id", &C::id)
                                       .required("name", &C::name)
                                       .required("host", &C::host)
                                       .required("port", &C::port)
                                       .required("isEnabled", &C::is_enabled)
                                       .optional("protocolKind", &C::protocol_kind).omit_if_absent()
                                       .optional("viscaTransport", &C::visca_transport).omit_if_absent()
                                       .optional("username", &C::username).omit_if_absent()
                                       .optional("ndiSource", &C::ndi_source).omit_if_absent()
                                       .optional("tallyKey", &C::tally_key).omit_if_absent()
                                       .optional("isRecordArmed", &C::is_record_armed).omit_if_absent()
                                       .optional("isExpRecallEnabled", &C::is_exp_recall_enabled).omit_if_absent()
                                       .optional("midiBinding", &C::midi_binding).omit_if_absent()
                                       .optional("presetTracking", &C::preset_tracking).omit_if_absent()
                                       .optional("presetFocus", &C::preset_focus).omit_if_absent()
                                       .optional("presetAdvancedTracking", &C::preset_advanced_tracking).omit_if_absent()
                                       .optional("presetStored", &C::preset_stored).omit_if_absent()
                                       .optional("presetExposure", &C::preset_exposure).omit_if_absent();
    return r;
}

const JsonRecord<ShowFile>& show_file_record()
{
    using S = ShowFile;
    static const JsonRecord<S> r = JsonRecord<S>("ShowFile")
                                       .required("version", &S::version)
                                       .required("savedAt", &S::saved_at)
                                       .required("appVersion", &S::app_version)
                                       .required("channels", &S::channels)
                                       .required("tally", &S::tally)
                                       .required("viewMode", &S::view_mode)
                                       .optional("speeds", &S::speeds).omit_if_absent()
                                       .optional("midiMap", &S::midi_map).omit_if_absent()
                                       .optional("cameraState", &S::camera_state).omit_if_absent()
                                       .optional("presetTrackingDelay", &S::preset_tracking_delay).omit_if_absent();
    return r;
}

// ---- writing ----

// Every object's keys in ascending byte order, at every level; arrays keep their order.
ojson sorted_keys(const ojson& j)
{
    if (j.is_array()) {
        auto out = ojson::array();
        for (const auto& e : j) out.push_back(sorted_keys(e));
        return out;
    }
    if (!j.is_object()) return j;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned
    // ordered_json keeps keys in the order of insertion, so inserting them sorted is what fixes
    // the written order. The keys "zoom", "pan", "tilt" come out as pan, tilt, zoom; digits
    // compare as text, so "10" precedes "2".
    auto out = ojson::object();
    for (const auto& k : keys) out[k] = sorted_keys(j.at(k));
    return out;
}

// Turns an empty collection into an absent value, so that omit_if_absent drops its key.
// show_channel_to_config makes the absent value empty again, and the round trip loses nothing.
template <class Map>
std::optional<Map> unless_empty(const Map& m)
{
    if (m.empty()) return std::nullopt;
    return m;
}

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string system_text(int code) { return std::strerror(code); }

}  // namespace

ShowTally JsonRead<ShowTally>::read(const JsonValue& v) { return show_tally_record().read(v); }
ShowSpeeds JsonRead<ShowSpeeds>::read(const JsonValue& v) { return show_speeds_record().read(v); }
ShowChannel JsonRead<ShowChannel>::read(const JsonValue& v) { return show_channel_record().read(v); }
ojson JsonWrite<ShowTally>::write(const ShowTally& v, JsonForm f) { return show_tally_record().write(v, f); }
ojson JsonWrite<ShowSpeeds>::write(const ShowSpeeds& v, JsonForm f) { return show_speeds_record().write(v, f); }
ojson JsonWrite<ShowChannel>::write(const ShowChannel& v, JsonForm f) { return show_channel_record().write(v, f); }

// Repeated marks are all skipped, and text under three bytes is fine because substr shortens its
// result.
Result<ShowFile> parse_show_document(std::string_view text)
{
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto show = read_json_text(text, [](const JsonValue& v) { return show_file_record().read(v); });
    if (!show) return make_error("That file is not a Kelmar show: " + show.error());
    // Formats 0 and 1 pass. Raising kShowFormat to 2 without moving this limit would make the
    // program refuse its own saves.
    if (show->version >= 2)
        return make_error(fmt::format(
            "This show was saved by a newer version of Kelmar (format {}). Update Kelmar to open it.", show->version));
    return show;
}

// Copies field by field, so a new channel or desk field reaches a show only when it is added here,
// in the record table and in the opposite conversion.
ShowFile show_file_from_desk(const Desk& desk, std::string saved_at)
{
    ShowFile s;
    s.version = kShowFormat;
    s.saved_at = std::move(saved_at);
    s.app_version = std::string(kShowAppVersion);
    for (const auto& c : desk.channels) {
        ShowChannel sc;
        sc.id = c.id;
        sc.name = c.name;
        sc.host = c.host;
        sc.port = c.port;
        sc.is_enabled = c.is_enabled;
        sc.protocol_kind = c.protocol_kind;
        sc.visca_transport = c.visca_transport;
        sc.is_record_armed = c.record_armed;
        sc.is_exp_recall_enabled = c.exp_recall_enabled;
        // The blank test trims, but the value is copied as it stands: a name of two spaces is left
        // out, while " op " keeps its spaces.
        if (!is_blank(c.username)) sc.username = c.username;
        if (!is_blank(c.ndi_source)) sc.ndi_source = c.ndi_source;
        sc.tally_key = c.tally_key;
        sc.midi_binding = c.midi_binding;
        sc.preset_tracking = unless_empty(c.preset_tracking);
        sc.preset_focus = unless_empty(c.preset_focus);
        sc.preset_advanced_tracking = unless_empty(c.preset_advanced_tracking);
        sc.preset_stored = unless_empty(c.preset_stored);
        sc.preset_exposure = unless_empty(c.preset_exposure);
        s.channels.push_back(std::move(sc));
    }
    // Takes kind, host and port by position, so the order of ShowTally's members matters; the
    // password stays behind.
    s.tally = ShowTally{desk.tally.kind, desk.tally.host, desk.tally.port};
    s.view_mode = desk.view_mode;
    s.speeds = ShowSpeeds{desk.speeds.pan, desk.speeds.tilt, desk.speeds.zoom};
    s.midi_map = desk.midi_map;
    s.camera_state = desk.camera_state;
    s.preset_tracking_delay = desk.preset_tracking_delay;
    return s;
}

std::string write_show_document(const ShowFile& show)
{
    // A delay that is not finite is written as null, so a reader keeps its own.
    return write_json_pretty(sorted_keys(show_file_record().write(show, JsonForm::file)));
}

ChannelConfig show_channel_to_config(const ShowChannel& s)
{
    ChannelConfig c = default_channel_config(s.id);
    c.id = s.id;
    c.name = is_blank(s.name) ? fmt::format("CAM {}", s.id) : s.name;
    c.host = s.host;
    c.port = s.port;
    c.is_enabled = s.is_enabled;
    c.protocol_kind = s.protocol_kind.value_or(ProtocolKind::obsbotTail2);
    c.visca_transport = s.visca_transport.value_or(ViscaTransport::encapsulatedUDP);
    c.username = s.username.value_or("");
    // A show holds no passwords, so a caller that wants to keep a slot's password has to put it
    // back afterwards.
    c.password.clear();
    c.ndi_source = s.ndi_source.value_or("");
    c.tally_key = s.tally_key;
    c.record_armed = s.is_record_armed.value_or(false);
    c.exp_recall_enabled = s.is_exp_recall_enabled.value_or(false);
    c.midi_binding = s.midi_binding;
    c.preset_tracking = s.preset_tracking.value_or(std::map<std::int32_t, bool>{});
    c.preset_focus = s.preset_focus.value_or(std::map<std::int32_t, std::int32_t>{});
    c.preset_advanced_tracking = s.preset_advanced_tracking.value_or(std::map<std::int32_t, PresetAdvancedTracking>{});
    c.preset_stored = s.preset_stored.value_or(std::set<std::int32_t>{});
    c.preset_exposure = s.preset_exposure.value_or(std::map<std::int32_t, PresetExposure>{});
    return c;
}

Desk desk_from_show(const ShowFile& show, const Desk& current)
{
    // The copy carries over what the show does not set: the remote-control settings, the password
    // when the tally source is OBS, and the speeds and tracking delay when the document lacks
    // them. The channels are rebuilt, so nothing of the old slots survives, passwords included.
    Desk d = current;
    d.channels.clear();
    // Goes by slot number, not by position in the document, so the result has eight channels in
    // order. With ids 3, 3 and 9, slot 3 takes the first entry, the other two entries are ignored,
    // and the remaining seven slots get defaults.
    for (std::uint64_t slot = 1; slot <= kChannelCount; ++slot) {
        auto it = std::find_if(show.channels.begin(), show.channels.end(),
                               [slot](const ShowChannel& c) { return c.id == slot; });
        d.channels.push_back(it != show.channels.end() ? show_channel_to_config(*it) : default_channel_config(slot));
    }
    d.view_mode = normalize_view_mode(show.view_mode);
    if (show.speeds) d.speeds = Speeds{show.speeds->pan, show.speeds->tilt, show.speeds->zoom};
    d.tally.kind = show.tally.kind;
    d.tally.host = show.tally.host;
    d.tally.port = show.tally.port;
    // OBS keeps its password across shows; no other source's password belongs to a show.
    if (show.tally.kind != TallyKind::obs) d.tally.password.clear();
    // Unlike speeds and delay, an absent MIDI map or camera state clears the desk's own, so
    // bindings and snapshots of the previous show do not linger.
    d.midi_map = show.midi_map.value_or(MidiControlMap{});
    d.camera_state = show.camera_state;
    if (show.preset_tracking_delay) d.preset_tracking_delay = *show.preset_tracking_delay;
    return d;
}

// Every exit after a successful open closes the descriptor by hand, and a new early return must do
// the same. Type and size are checked before any byte is read.
Result<ShowFile> read_show_file(const std::filesystem::path& path)
{
    auto fail = [](int code) -> Result<ShowFile> { return make_error("Could not open the show: " + system_text(code)); };
    // Without blocking: a FIFO or a device named like a show would otherwise hold the
    // open (or the read) for as long as nobody writes to it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    // O_NONBLOCK lets the open succeed on a FIFO, so the type is checked here. Asking the open
    // descriptor describes the very file that will be read, which a second look at the path could
    // not promise.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        return make_error(std::string("Could not open the show: it is not a regular file"));
    }
    // A file of exactly 64 * 1024 * 1024 = 67,108,864 bytes is accepted; one byte more is refused
    // before any memory is spent on it.
    if (st.st_size > static_cast<off_t>(kMaxShowFileBytes)) {
        ::close(fd);
        return fail(EFBIG);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        // The size from fstat holds only for that moment. Testing before every read, including the
        // one that finds the end, lets the text pass the limit by at most one buffer of 65,536
        // bytes.
        if (text.size() > kMaxShowFileBytes) {
            // Grown while it was read.
            ::close(fd);
            return fail(EFBIG);
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data arrived, so trying again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Tested on the whole text, since a character may be split between two reads.
    if (!is_valid_utf8(text)) return make_error("Could not open the show: stream did not contain valid UTF-8");
    return parse_show_document(text);
}

std::filesystem::path show_save_target(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    // A path without a file name (a folder, a root, a parent step) is left as it is.
    if (name.empty() || name == "." || name == "..") return path;
    // The search starts at the second character, so the leading dot of a hidden file does not
    // count as an extension: "Gala" becomes "Gala.kshw" and ".gala" becomes ".gala.kshw", while
    // "Gala.json" and "Act 1.5" stay as they are.
    if (name.find('.', 1) != std::string::npos) return path;
    auto out = path;
    out += ".";
    out += std::string(kShowExtension);
    return out;
}

std::filesystem::path show_saving_path(const std::filesystem::path& target)
{
    auto out = target;
    // Only the last extension is replaced, and the folder stays the same: "Gala.v2.kshw" is
    // written through "Gala.v2.kshw.saving".
    out.replace_extension(std::string(kShowExtension) + ".saving");
    return out;
}

Result<void> write_show_file(const std::filesystem::path& target, std::string_view text)
{
    auto r = replace_file(target, show_saving_path(target), text);
    if (!r) return make_error("Could not save the show: " + r.error().text());
    return {};
}

}  // namespace kelmar
