// desk.json: where it lives, the start-up read with its fallback to the default desk, the
// normalisation to eight slots, and the save. The camera and tally passwords live in the
// credential store, never in the file.
//
// Credential-store entries (service: the application identifier, see
// make_secret_service_store): account "camera-{n}" for slot n = 1..8 and account "tally".
//
// Saving is safe against crashes and races: the text goes to a temporary file in the
// same folder ("desk.json.saving"), which is flushed to disk and renamed over desk.json;
// saves are serialised, each copies the desk when its turn comes, so the desk taken last
// is the one that stays even when an earlier attempt failed; failures are written to the
// log. An unreadable desk.json is kept as "desk.json.bad" before the first
// save replaces it.
#pragma once

#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "desk/records.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

inline constexpr std::string_view kTallyCredentialAccount = "tally";
// "camera-{n}" for slot n.
std::string camera_credential_account(std::uint64_t slot);

// The five panel layouts.
inline constexpr std::array<std::string_view, 5> kViewModes = {"four", "eight", "ndi", "ndiGrid1", "ndiGrid2"};

// The application data folder joined with "desk.json"; none without a home folder.
std::optional<std::filesystem::path> desk_path();

// The text itself when it is one of the five view modes (exact match), else "four".
std::string normalize_view_mode(std::string_view mode);

// Exactly eight channels, slot n from the first record with id n (else the default
// record), blank names refilled, the view mode normalised and the speeds clamped.
Desk normalize_channel_slots(Desk desk);

// The desk, its file and the credential store; the shell's application state holds one.
class DeskStore {
public:
    DeskStore(std::optional<std::filesystem::path> path, std::shared_ptr<CredentialStore> credentials,
              asio::thread_pool& blocking_pool);

    const std::optional<std::filesystem::path>& path() const { return path_; }
    // The desk behind the desk lock. Never save or do other I/O while holding it.
    AsyncLocked<Desk>& desk() { return desk_; }
    // Held by every operation that changes the desk, for its whole course (copy, camera
    // restarts, write-back, save), so that no change is undone by another one's
    // write-back. Never taken while the desk lock is held.
    AsyncMutex& change_lock() { return change_lock_; }

    CredentialStore& credentials() { return *credentials_; }

    // How a save puts the text into the file (write_file_atomically); tests make it fail
    // or wait. Set before the first save.
    using FileWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
    void set_file_writer(FileWriter w) { write_file_ = std::move(w); }
    asio::thread_pool& blocking_pool() { return *pool_; }

private:
    friend Async<Desk> load_desk_file(DeskStore& store);
    friend Async<void> save_desk_file(DeskStore& store);
    friend Desk load_desk_file_blocking(DeskStore& store);

    struct AccountState {
        bool read_failed = false;           // the entry could not be read at start-up
        bool known = false;                 // `stored` is what the store holds
        std::optional<std::string> stored;  // the stored password; none: no entry
    };

    void remember_load(bool keep_bad_file, const std::map<std::string, bool>& read_failed,
                       const std::map<std::string, std::optional<std::string>>& known);

    // The steps of a save (save_desk_file): the request's number, whether a finished
    // write holds it, the desk copied with the requests it holds, the write on the
    // blocking pool (passwords, then an unreadable file set aside, then the file), and the
    // requests a good write covered.
    std::uint64_t count_save_request();
    bool already_written(std::uint64_t request);
    Async<std::pair<Desk, std::uint64_t>> copy_for_save();
    bool write_desk(Desk& copy);
    void store_password(const std::string& account, const std::string& password);
    bool set_aside_bad_file(const std::filesystem::path& path);
    void mark_written(std::uint64_t covers);

    std::optional<std::filesystem::path> path_;
    std::shared_ptr<CredentialStore> credentials_;
    asio::thread_pool* pool_;
    AsyncLocked<Desk> desk_{default_desk()};
    AsyncMutex change_lock_;

    // Save bookkeeping (short lock; never held across a wait).
    std::mutex save_m_;
    std::uint64_t save_requests_ = 0;     // saves asked for so far
    std::uint64_t requests_written_ = 0;  // every save up to this one is held by the file
    bool keep_bad_file_ = false;       // desk.json was unreadable and has not been set aside yet
    std::map<std::string, AccountState> accounts_;
    AsyncMutex save_lock_;             // one save's I/O at a time
    FileWriter write_file_;
};

// How long the start-up read waits for the credential store (clock time).
inline constexpr std::chrono::seconds kCredentialReadLimit{10};

// The start-up read: reads desk.json (leading byte-order marks skipped; the default desk
// when the file is missing or unreadable, with nothing of a bad file used), normalises
// it, fills empty passwords from the credential store, stores the desk in `store` and
// answers a copy. Never fails. The file and the store are read on the blocking pool.
// When the store has not answered within kCredentialReadLimit the desk goes on without
// the passwords not read yet (logged); those entries are then never removed by a save.
Async<Desk> load_desk_file(DeskStore& store);
// The same from a thread outside the run time (the setup hook before the loop runs).
Desk load_desk_file_blocking(DeskStore& store);

// Writes the current desk to desk.json. Takes the desk lock itself (the caller must not
// hold it) only to copy the desk. Passwords go to the credential store; failures are
// written to the log and never reach the caller.
Async<void> save_desk_file(DeskStore& store);

// Writes `text` to `path` through "<path>.saving" with replace_file. A `path` that is a
// symbolic link is followed (the link stays). Answers the failure as a sentence. Blocking.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);


}  // namespace kelmar
