#include "recording/program.hpp"

#include "core/folders.hpp"
#include "ndi/ndi_log.hpp"
#include "ndi/state.hpp"
#include "core/worker_thread.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

extern char** environ;

namespace kelmar {

namespace {

using namespace std::chrono_literals;

Clock::time_point clock_now() { return app_clock().now(); }

void sleep_on_clock(Clock::duration d) { std::this_thread::sleep_for(app_clock().real(d)); }

void close_fd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps a pipe end clear of 0, 1 and 2, so setting up the child's standard streams
// never overwrites one end with the other.
int above_standard_streams(int fd)
{
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Close-on-exec pipe whose ends are above the standard streams.
bool make_pipe(int (&fds)[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = above_standard_streams(fds[0]);
    fds[1] = above_standard_streams(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
}

// A check that does not wait; true once the child's exit is known.
bool has_exited(RecordProgramChild& child)
{
    if (child.collected) return true;
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
        child.status = status;
        child.collected = true;
        return true;
    }
    // Not our child any more: nothing to wait for, and nothing to kill.
    if (r < 0 && errno == ECHILD) {
        child.collected = true;
        return true;
    }
    return false;
}

void kill_child(RecordProgramChild& child)
{
    if (!child.collected && child.pid > 0) ::kill(child.pid, SIGKILL);
}

// Starts `program` with `stdin_fd` and `stdout_fd` as its input and output; answers
// posix_spawn's error number (0 when it started).
int spawn_child(const std::string& program, std::vector<char*>& argv, int stdin_fd, int stdout_fd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Only the three standard streams reach the program: sockets and files of ours that
    // are not close-on-exec (the network library opens its sockets without it) would
    // otherwise stay open in it for as long as it records.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever this
    // thread has set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    // A process group of its own: a ^C or a hang-up at our terminal reaches only us, and
    // the program ends through its quit line, with its file finished.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
}

std::uint32_t camera_number(const CameraRecorder& camera) { return static_cast<std::uint32_t>(camera.slot() + 1); }

}  // namespace

std::vector<std::string> default_record_program_candidates()
{
    std::vector<std::string> out;
    std::vector<std::filesystem::path> folders;
    if (auto folder = program_folder()) {
        folders.push_back(*folder / "../Helpers");
        folders.push_back(*folder);
    }
    folders.push_back("/usr/local/bin");
    for (const auto& folder : folders)
        for (auto name : kRecordProgramNames) out.push_back((folder / name).string());
    return out;
}

Result<std::string> find_ndi_record_program(const std::vector<std::string>& candidates)
{
    for (const auto& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
    }
    // The program comes from NDI, not with this application: reinstalling it would not help.
    return make_error(fmt::format(
        "NDI's recording program ({}) is not installed. Choose another format in Recording Settings.", kRecordProgramName));
}

RecordProgramChild::~RecordProgramChild()
{
    if (pid > 0 || stdin_fd >= 0 || messages) end_record_program(*this);
}

std::string describe_exit_status(int status)
{
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("wait status: {}", status);
}

Result<std::string> record_program_output_path(const RecordingSession& session, const std::string& label,
                                               std::uint32_t part, RecordingFolder folder)
{
    const auto path = record_file_path(session, label, part, folder);
    if (!path) return make_error(std::string("no folder to record to"));
    std::string text = path->string();
    const std::string_view extension = ".mov";
    if (text.ends_with(extension)) text.resize(text.size() - extension.size());
    return text;
}

Result<std::unique_ptr<RecordProgramChild>> spawn_record_program(const RecordingSession& session, CameraRecorder& camera,
                                                                 std::uint32_t number,
                                                                 const std::string& program, const NdiSource& source,
                                                                 std::uint32_t part, RecordingFolder folder)
{
    auto output = record_program_output_path(session, camera.file_label(), part, folder);
    if (!output) return make_error(output.error());
    // Every argument is one of ours or follows one of our options; a value the program
    // would take for an option of its own never reaches it.
    if (source.name.starts_with('-'))
        return make_error(fmt::format(
            "the NDI source \"{}\" cannot be recorded by NDI's recording program: its name begins with \"-\"", source.name));
    if (source.url.starts_with('-'))
        return make_error(fmt::format(
            "the NDI source \"{}\" cannot be recorded by NDI's recording program: its address begins with \"-\"",
            source.name));

    log_ndi("record {}: starting the recorder on {} -> {}", number, source.name, *output);

    std::vector<std::string> args{program, "-i", source.name};
    if (!source.url.empty()) {
        args.push_back("-u");
        args.push_back(source.url);
    }
    args.insert(args.end(), {"-o", *output, "-nothumbnail", "-noautochop"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto failed = [](int err) {
        return make_error(fmt::format("could not start NDI's recording program: {}", std::strerror(err)));
    };
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (!make_pipe(in)) return failed(errno);
    if (!make_pipe(out)) {
        const int err = errno;
        close_fd(in[0]);
        close_fd(in[1]);
        return failed(err);
    }

    pid_t pid = -1;
    const int spawned = spawn_child(program, argv, in[0], out[1], pid);
    close_fd(in[0]);
    close_fd(out[1]);
    if (spawned != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        return failed(spawned);
    }

    auto child = std::make_unique<RecordProgramChild>();
    child->messages = std::make_shared<RecordProgramChannel>();
    child->file = *output + ".mov";
    child->pid = pid;
    child->stdin_fd = in[1];
    child->part = part;
    // The reader ends when the output does; a pipe that something else keeps open would
    // hold it, so nothing waits for it.
    auto reader = start_worker_thread(fmt::format("rec-out-{}", number),
                                      [fd = out[0], messages = child->messages](std::stop_token) {
                                          read_record_program_output(fd, messages);
                                      });
    if (!reader) {
        close_fd(out[0]);
        end_record_program(*child);
        return make_error(fmt::format("could not start NDI's recording program: {}", reader.error()));
    }
    reader->let_go();
    return child;
}

void send_record_program_quit(RecordProgramChild& child)
{
    if (child.quit_at) return;
    child.quit_at = clock_now();
    if (child.stdin_fd < 0) return;
    // A child that has already gone must not take this process with it: SIGPIPE is held
    // back for this thread while writing, and one it caused is taken out again.
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    constexpr std::string_view line = "<quit/>\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(child.stdin_fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (errno == EPIPE && !was_pending) {
                const timespec zero{0, 0};
                while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close_fd(child.stdin_fd);
}

void end_record_program(RecordProgramChild& child)
{
    close_fd(child.stdin_fd);
    if (child.pid > 0 && !has_exited(child)) {
        kill_child(child);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == child.pid) child.status = status;
        child.collected = true;
    }
    if (child.messages) {
        child.messages->close_receiver();
        child.messages.reset();
    }
}

void apply_record_program_message(CameraRecorder& camera, const RecordingSession& session,
                                  std::uint32_t number, RecordProgramChild& child, const RecordProgramMessage& message)
{
    StreamStats& stats = camera.stats();
    if (const auto* m = std::get_if<RecordProgramProgress>(&message)) {
        stats.last_frame_ms.store(ndi_now_ms(session.plan.epoch));
        if (m->has_level) camera.set_audio(true);
    } else if (const auto* m = std::get_if<RecordProgramStopped>(&message)) {
        log_ndi("record {}: recorder finished {} — {} frames", number, child.file, m->frames);
    } else if (const auto* m = std::get_if<RecordProgramError>(&message)) {
        log_ndi("record {}: recorder error: {}", number, m->text);
        camera.set_error(m->text);
    } else if (const auto* m = std::get_if<RecordProgramWarning>(&message)) {
        log_ndi("record {}: recorder warning: {}", number, m->text);
    } else if (const auto* m = std::get_if<RecordProgramStarted>(&message)) {
        log_ndi("record {}: recorder writing {} ({}x{} at {}/{})", number,
                       m->filename.empty() ? child.file : m->filename, m->width, m->height, m->rate_numerator,
                       m->rate_denominator);
        stats.width.store(m->width);
        stats.height.store(m->height);
        if (m->rate_denominator != 0) {
            // Nearest whole number, halves up: 30000/1001 is 30.
            const std::uint64_t n = m->rate_numerator, d = m->rate_denominator;
            const std::uint64_t fps = (2 * n + d) / (2 * d);
            stats.fps.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(fps, std::numeric_limits<std::uint32_t>::max())));
        }
        stats.last_frame_ms.store(ndi_now_ms(session.plan.epoch));
        camera.set_file_path(child.file);
        camera.set_part(child.part);
        camera.set_error(std::string());
    }
}

namespace {

using ChildPtr = std::unique_ptr<RecordProgramChild>;

class RecordProgramSupervisor {
public:
    RecordProgramSupervisor(const std::string& program, const CameraThreadContext& ctx)
        : program_(program), ctx_(ctx), session_(*ctx.session), camera_(*ctx.camera),
          number_(camera_number(*ctx.camera)), start_allowed_at_(clock_now())
    {
    }

    void run(const std::stop_token& stop)
    {
        try {
            while (!stop.stop_requested()) {
                pass();
                sleep_on_clock(kRecordProgramPass);
            }
        } catch (...) {
            // The programs are told to quit and waited for, so their files are finished.
            quit_and_shut_down();
            throw;
        }
        quit_and_shut_down();
    }

private:
    void quit_and_shut_down()
    {
        if (current_) send_record_program_quit(*current_);
        if (next_) send_record_program_quit(*next_);
        shutdown();
    }

    void pass()
    {
        follow_source();
        take_messages();
        // The old file ends only once the new one is being written: no gap between them.
        if (next_ && next_->started) {
            if (current_) {
                send_record_program_quit(*current_);
                retiring_.push_back(std::move(current_));
            }
            current_ = std::move(next_);
        }
        collect_retiring();
        notice_exit(current_);
        notice_exit(next_);
        start_if_due();
    }

    void follow_source()
    {
        follower_.follow([&](const std::optional<NdiSource>& wanted) {
            source_ = wanted;
            log_ndi("record {}: {}", number_,
                    source_ ? fmt::format("source is {}", source_->name) : std::string("no source"));
            camera_.stats().set_source_name(source_ ? source_->name : std::string());
            if (!source_) camera_.stats().last_frame_ms.store(0);
        });
    }

    void take_messages_of(RecordProgramChild& child)
    {
        if (!child.messages) return;
        for (const auto& m : child.messages->take()) {
            // A child told to quit only reports how its file ended.
            if (child.quit_at && !std::holds_alternative<RecordProgramStopped>(m)) continue;
            apply_record_program_message(camera_, session_, number_, child, m);
            if (std::holds_alternative<RecordProgramStarted>(m)) {
                child.started = true;
                parts_taken_ = std::max(parts_taken_, child.part);
            }
        }
    }

    void take_messages()
    {
        if (current_) take_messages_of(*current_);
        if (next_) take_messages_of(*next_);
        for (auto& c : retiring_) take_messages_of(*c);
    }

    void collect_retiring()
    {
        const auto now = clock_now();
        std::erase_if(retiring_, [&](ChildPtr& c) {
            if (finished(*c)) {
                end_record_program(*c);
                return true;
            }
            if (c->quit_at && now - *c->quit_at > kRecordProgramQuitLimit && !has_exited(*c)) {
                log_unfinished();
                kill_child(*c);
                end_record_program(*c);
                return true;
            }
            return false;
        });
    }

    // Gone, and everything it wrote has been taken: how its file ended, or why it failed, can
    // still be in the pipe after it exits. A pipe that something else keeps open is given up
    // on after the quit limit.
    bool finished(RecordProgramChild& c)
    {
        if (!has_exited(c)) return false;
        if (!c.exited_at) c.exited_at = clock_now();
        return !c.messages || c.messages->disconnected() || clock_now() - *c.exited_at > kRecordProgramQuitLimit;
    }

    void log_unfinished()
    {
        log_ndi("record {}: a recorder did not finish in {} s, ended it", number_,
                       std::chrono::duration_cast<std::chrono::seconds>(kRecordProgramQuitLimit).count());
    }

    void notice_exit(ChildPtr& child)
    {
        if (!child || !finished(*child)) return;
        log_ndi("record {}: the recorder for {} ended on its own ({}) — camera lost? starting again in 2 s",
                       number_, child->file, child->status ? describe_exit_status(*child->status) : "unknown");
        end_record_program(*child);
        child.reset();
        start_allowed_at_ = clock_now() + kRecordProgramRestartDelay;
    }

    std::uint64_t part_index(Clock::time_point now) const
    {
        const double elapsed = std::chrono::duration<double>(now - session_.plan.started_at).count();
        const double unit = std::chrono::duration<double>(ctx_.split_unit).count() * session_.plan.split_minutes;
        if (session_.plan.split_minutes == 0 || elapsed <= 0 || unit <= 0) return 0;
        return static_cast<std::uint64_t>(std::floor(elapsed / unit));
    }

    struct Key {
        std::string source;
        std::uint64_t part = 0;
        std::uint64_t generation = 0;
        bool operator==(const Key&) const = default;
    };

    // The number for a new program: after every file that was written and every program
    // still running. A program that ends before it records gives its number back.
    std::uint32_t next_part() const
    {
        std::uint32_t n = parts_taken_;
        for (const ChildPtr* c : {&current_, &next_})
            if (*c) n = std::max(n, (*c)->part);
        return n + 1;
    }

    void start_if_due()
    {
        const auto now = clock_now();
        if (!source_ || now < start_allowed_at_) return;
        // The folder and its generation in one reading, so the key names the folder the file is in.
        const RecordingFolder folder = session_.folder();
        const Key key{source_->name, part_index(now), folder.generation};
        const bool first = !current_ && !next_;
        // The URL alone is not part of the key: a new address of the same source starts no file.
        const bool due = current_ && !next_ && key != key_;
        if (!first && !due) return;
        // Only a program that records takes a part number for good: a disk that is gone for
        // an hour, or a program that exits at once, leaves no gap of hundreds of numbers.
        auto child = spawn_record_program(session_, camera_, number_, program_, *source_, next_part(), folder);
        if (!child) {
            // The same failure at every retry is logged once.
            if (child.error() != last_failure_) log_ndi("record {}: {}", number_, child.error());
            last_failure_ = child.error();
            // While a file is being written its camera shows no error for a failed successor.
            if (first) camera_.set_error(child.error());
            start_allowed_at_ = now + kRecordProgramRetryDelay;
            return;
        }
        last_failure_.clear();
        (first ? current_ : next_) = std::move(*child);
        key_ = key;
    }

    void shutdown()
    {
        std::vector<ChildPtr> children;
        if (current_) children.push_back(std::move(current_));
        if (next_) children.push_back(std::move(next_));
        for (auto& c : retiring_) children.push_back(std::move(c));
        retiring_.clear();

        const auto deadline = clock_now() + kRecordProgramQuitLimit;
        while (clock_now() < deadline) {
            for (auto& c : children) take_messages_of(*c);
            const bool all = std::all_of(children.begin(), children.end(), [&](ChildPtr& c) { return finished(*c); });
            if (all) break;
            sleep_on_clock(kRecordProgramShutdownPass);
        }
        for (auto& c : children) {
            if (has_exited(*c)) continue;
            log_unfinished();
            kill_child(*c);
        }
        log_ndi("record {}: recorder finished", number_);
        for (auto& c : children) end_record_program(*c);
    }

    const std::string& program_;
    const CameraThreadContext& ctx_;
    const RecordingSession& session_;
    CameraRecorder& camera_;
    const std::uint32_t number_;

    ChildPtr current_, next_;
    std::vector<ChildPtr> retiring_;
    std::optional<NdiSource> source_;
    SourceFollower follower_{camera_.source()};
    Clock::time_point start_allowed_at_;
    std::uint32_t parts_taken_ = 0;  // the highest part number of a program that recorded
    std::string last_failure_;
    Key key_;
};

}  // namespace

void run_record_program_supervisor(const std::string& program, const CameraThreadContext& ctx, std::stop_token stop)
{
    RecordProgramSupervisor(program, ctx).run(stop);
}

}  // namespace kelmar
