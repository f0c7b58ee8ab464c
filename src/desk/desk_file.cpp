#include "desk/desk_file.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "core/worker_thread.hpp"
#include "desk/desk_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelmar {

namespace {

constexpr std::string_view kArea = "desk";

std::string errno_text(int e) { return std::strerror(e); }

// Every credential-store account of the desk with the password it holds in `desk`.
std::vector<std::pair<std::string, std::string*>> password_slots(Desk& desk)
{
    std::vector<std::pair<std::string, std::string*>> out;
    for (auto& c : desk.channels) out.emplace_back(camera_credential_account(c.id), &c.password);
    out.emplace_back(std::string(kTallyCredentialAccount), &desk.tally.password);
    return out;
}

std::string account_label(const std::string& account)
{
    if (account == kTallyCredentialAccount) return "the tally source";
    return "camera " + account.substr(account.find('-') + 1);
}

struct ReadOutcome {
    std::optional<std::string> text;  // the file's bytes
    bool unreadable = false;          // it exists but could not be read
    std::string why;
};

ReadOutcome read_whole_file(const std::filesystem::path& path)
{
    ReadOutcome out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            out.unreadable = true;
            out.why = errno_text(errno);
        }
        return out;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.unreadable = true;
            out.why = errno_text(errno);
            ::close(fd);
            return out;
        }
        break;
    }
    ::close(fd);
    out.text = std::move(text);
    return out;
}

struct LoadOutcome {
    Desk desk;
    bool keep_bad_file = false;
    std::map<std::string, bool> read_failed;                      // account → the read failed
    std::map<std::string, std::optional<std::string>> known;      // account → what the store holds
};

// The entries read in one go at start-up, on a thread of their own so that a Secret
// Service that is locked or hung cannot hold the start-up (and the window) for longer
// than the limit. A read still running at the limit is left to finish on its own; its
// answer is dropped.
std::map<std::string, Result<std::optional<std::string>>> read_credentials(
    const std::shared_ptr<CredentialStore>& credentials, std::vector<std::string> accounts)
{
    struct Shared {
        std::mutex m;
        std::condition_variable done_cv;
        bool done = false;
        std::map<std::string, Result<std::optional<std::string>>> got;
    };
    if (accounts.empty()) return {};
    auto shared = std::make_shared<Shared>();
    auto reader = start_worker_thread("desk-passwords", [shared, credentials, accounts](std::stop_token) {
        for (const auto& account : accounts) {
            auto r = credentials->get(account);
            std::lock_guard lk(shared->m);
            shared->got.insert_or_assign(account, std::move(r));
        }
        std::lock_guard lk(shared->m);
        shared->done = true;
        shared->done_cv.notify_all();
    });
    if (!reader) {
        std::map<std::string, Result<std::optional<std::string>>> failed;
        for (const auto& account : accounts)
            failed.insert_or_assign(account, make_error("The credential store could not be read: " + reader.error()));
        return failed;
    }
    reader->let_go();

    std::unique_lock lk(shared->m);
    const auto limit = kCredentialReadLimit;
    if (!shared->done_cv.wait_for(lk, app_clock().real(limit), [&] { return shared->done; })) {
        log_warn(kArea, fmt::format("The credential store did not answer within {} s; the desk starts without the "
                                    "passwords it holds.",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        for (const auto& account : accounts)
            if (!shared->got.count(account))
                shared->got.insert_or_assign(account, make_error("The credential store did not answer in time."));
    }
    return shared->got;
}

LoadOutcome load_work(const std::optional<std::filesystem::path>& path,
                      const std::shared_ptr<CredentialStore>& credentials)
{
    LoadOutcome out;
    out.desk = default_desk();
    if (path) {
        auto file = read_whole_file(*path);
        if (file.unreadable) {
            out.keep_bad_file = true;
            log_warn(kArea, fmt::format("{} could not be read ({}); starting from the default desk. The file will be "
                                        "kept as desk.json.bad when the desk is next saved.",
                                        path->string(), file.why));
        } else if (file.text) {
            std::string_view text = *file.text;
            if (!is_valid_utf8(text)) {
                out.keep_bad_file = true;
                log_warn(kArea, fmt::format("{} is not UTF-8 text; starting from the default desk. The file will be "
                                            "kept as desk.json.bad when the desk is next saved.",
                                            path->string()));
            } else {
                while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
                auto desk = parse_desk(text);
                if (desk) {
                    out.desk = std::move(*desk);
                } else {
                    out.keep_bad_file = true;
                    log_warn(kArea, fmt::format("{} could not be read: {}; starting from the default desk. The file "
                                                "will be kept as desk.json.bad when the desk is next saved.",
                                                path->string(), desk.error()));
                }
            }
        }
    }
    out.desk = normalize_channel_slots(std::move(out.desk));

    // A password still in the file wins; the next save moves it.
    std::vector<std::string> wanted;
    for (auto& [account, password] : password_slots(out.desk))
        if (password->empty()) wanted.push_back(account);
    auto read = read_credentials(credentials, wanted);
    for (auto& [account, password] : password_slots(out.desk)) {
        auto it = read.find(account);
        if (!password->empty() || it == read.end()) continue;
        auto& got = it->second;
        if (!got) {
            out.read_failed[account] = true;
            log_warn(kArea, fmt::format("The password of {} could not be read from the credential store: {}",
                                        account_label(account), got.error()));
            continue;
        }
        if (*got) *password = **got;
        out.known[account] = *got;
    }
    return out;
}

}  // namespace

std::string camera_credential_account(std::uint64_t slot) { return fmt::format("camera-{}", slot); }

std::optional<std::filesystem::path> desk_path()
{
    auto folder = app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "desk.json";
}

std::string normalize_view_mode(std::string_view mode)
{
    for (auto m : kViewModes)
        if (m == mode) return std::string(mode);
    return "four";
}

Desk normalize_channel_slots(Desk desk)
{
    std::vector<ChannelConfig> slots;
    slots.reserve(kChannelCount);
    for (std::uint64_t n = 1; n <= kChannelCount; ++n) {
        auto it = std::find_if(desk.channels.begin(), desk.channels.end(),
                               [n](const ChannelConfig& c) { return c.id == n; });
        ChannelConfig c = it != desk.channels.end() ? std::move(*it) : default_channel_config(n);
        if (is_blank(c.name)) c.name = fmt::format("CAM {}", c.id);
        slots.push_back(std::move(c));
    }
    desk.channels = std::move(slots);
    desk.view_mode = normalize_view_mode(desk.view_mode);
    desk.speeds.pan = std::clamp(desk.speeds.pan, 1, 24);
    desk.speeds.tilt = std::clamp(desk.speeds.tilt, 1, 23);
    desk.speeds.zoom = std::clamp(desk.speeds.zoom, 1, 7);
    return desk;
}

DeskStore::DeskStore(std::optional<std::filesystem::path> path, std::shared_ptr<CredentialStore> credentials,
                     asio::thread_pool& blocking_pool)
    : path_(std::move(path)), credentials_(std::move(credentials)), pool_(&blocking_pool),
      write_file_(write_file_atomically)
{
    if (!credentials_) throw std::invalid_argument("a desk store needs a credential store");
}

void DeskStore::remember_load(bool keep_bad_file, const std::map<std::string, bool>& read_failed,
                              const std::map<std::string, std::optional<std::string>>& known)
{
    std::lock_guard lk(save_m_);
    keep_bad_file_ = keep_bad_file;
    accounts_.clear();
    for (auto& [account, failed] : read_failed) accounts_[account].read_failed = failed;
    for (auto& [account, value] : known) {
        auto& a = accounts_[account];
        a.known = true;
        a.stored = value;
    }
}

Async<Desk> load_desk_file(DeskStore& store)
{
    auto out = co_await run_blocking(store.blocking_pool(),
                                     [&store] { return load_work(store.path(), store.credentials_); });
    store.remember_load(out.keep_bad_file, out.read_failed, out.known);
    auto access = co_await store.desk().lock();
    *access = out.desk;
    co_return std::move(out.desk);
}

Desk load_desk_file_blocking(DeskStore& store)
{
    auto out = load_work(store.path(), store.credentials_);
    store.remember_load(out.keep_bad_file, out.read_failed, out.known);
    auto access = store.desk().try_lock();
    if (!access) throw std::logic_error("the desk is locked while it is being loaded");
    **access = out.desk;
    return std::move(out.desk);
}

std::uint64_t DeskStore::count_save_request()
{
    std::lock_guard lk(save_m_);
    return ++save_requests_;
}

bool DeskStore::already_written(std::uint64_t request)
{
    std::lock_guard lk(save_m_);
    return request <= requests_written_;
}

Async<std::pair<Desk, std::uint64_t>> DeskStore::copy_for_save()
{
    auto access = co_await desk().lock();
    Desk copy = *access;
    std::lock_guard lk(save_m_);
    co_return std::pair{std::move(copy), save_requests_};
}

void DeskStore::mark_written(std::uint64_t covers)
{
    std::lock_guard lk(save_m_);
    requests_written_ = std::max(requests_written_, covers);
}

// An entry is only removed when the store is known to hold one and the desk's password is
// empty; an entry that could not be read at start-up is never removed, since the empty
// password in memory may only mean that the read failed.
void DeskStore::store_password(const std::string& account, const std::string& password)
{
    AccountState state;
    {
        std::lock_guard lk(save_m_);
        state = accounts_[account];
    }
    if (password.empty()) {
        if (state.read_failed) return;
        if (state.known && !state.stored) return;
        auto r = credentials().remove(account);
        std::lock_guard lk(save_m_);
        auto& a = accounts_[account];
        if (r) {
            a.known = true;
            a.stored.reset();
        } else {
            a.known = false;
            log_error(kArea, fmt::format("The password of {} could not be removed from the credential store: {}",
                                         account_label(account), r.error()));
        }
    } else {
        if (state.known && state.stored == password) return;
        auto r = credentials().set(account, password);
        std::lock_guard lk(save_m_);
        auto& a = accounts_[account];
        if (r) {
            a.known = true;
            a.stored = password;
            a.read_failed = false;
        } else {
            a.known = false;
            log_error(kArea,
                      fmt::format("The password of {} could not be kept in the credential store: {}. It is "
                                  "kept in memory until the application quits.",
                                  account_label(account), r.error()));
        }
    }
}

bool DeskStore::set_aside_bad_file(const std::filesystem::path& path)
{
    {
        std::lock_guard lk(save_m_);
        if (!keep_bad_file_) return true;
    }
    auto bad = path;
    bad += ".bad";
    if (::rename(path.c_str(), bad.c_str()) != 0 && errno != ENOENT) {
        log_error(kArea, fmt::format("The desk was not saved: the unreadable {} could not be kept as {} ({}).",
                                     path.string(), bad.string(), errno_text(errno)));
        return false;
    }
    std::lock_guard lk(save_m_);
    keep_bad_file_ = false;
    return true;
}

bool DeskStore::write_desk(Desk& copy)
{
    for (auto& [account, password] : password_slots(copy)) store_password(account, *password);

    const std::filesystem::path& file = *path();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);  // a failure shows in the write below
    if (!set_aside_bad_file(file)) return false;

    auto r = write_file_(file, write_desk_json(copy));
    if (!r) {
        log_error(kArea, "The desk was not saved: " + r.error());
        return false;
    }
    return true;
}

Async<void> save_desk_file(DeskStore& store)
{
    if (!store.path()) co_return;

    // The caller changed the desk before calling: a copy taken after this count holds
    // its change.
    const std::uint64_t request = store.count_save_request();

    // One save's I/O at a time. Each save copies the desk when its turn comes, never
    // before: a save that waited writes the newest desk, so an older desk can never
    // follow a newer one into the file, and a save that failed is made good by the next
    // one in line. A save whose change a finished write already holds has nothing to do.
    auto saving = co_await store.save_lock_.lock();
    if (store.already_written(request)) co_return;
    auto taken = co_await store.copy_for_save();
    Desk& copy = taken.first;

    bool written = co_await run_blocking(store.blocking_pool(), [&store, &copy]() { return store.write_desk(copy); });
    if (written) store.mark_written(taken.second);
}

Result<void> write_file_atomically(const std::filesystem::path& link_or_path, std::string_view text)
{
    // A desk.json that is a symbolic link is written where the link points, and the link
    // stays, as it would with a write in place.
    std::filesystem::path path = link_or_path;
    std::error_code lec;
    if (std::filesystem::is_symlink(link_or_path, lec)) {
        auto target = std::filesystem::weakly_canonical(link_or_path, lec);
        if (!lec) path = target;
    }
    const auto temp = saving_path(path);
    auto r = replace_file(path, temp, text);
    if (r) return {};
    using Step = FileError::Step;
    const FileError& e = r.error();
    if (e.step == Step::rename) return make_error(fmt::format("could not replace {} ({}).", path.string(), e.text()));
    std::string_view what = e.step == Step::create ? "could not create"
                            : e.step == Step::write ? "could not write"
                            : e.step == Step::flush ? "could not flush"
                                                    : "could not close";
    return make_error(fmt::format("{} {} ({}).", what, temp.string(), e.text()));
}

}  // namespace kelmar
