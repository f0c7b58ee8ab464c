// The recording-program back end of a recording (format "ndiPassthrough"): NDI's own
// recording program, a third party's program that is not part of this installation,
// started once per recorded file. One supervisor per camera (the thread "rec-{}") starts
// the children, hands over from one child to the next without a gap when a new file is
// due (split, folder switch, new source), starts again after a child ends on its own,
// and collects every child at the stop. The children's messages keep the camera's
// recorder status up to date.
#pragma once

#include "core/clock.hpp"
#include "core/result.hpp"
#include "recording/library.hpp"
#include "recording/program_messages.hpp"
#include "recording/state.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

inline constexpr std::string_view kRecordProgramName = "Application.Mac.NDI.Recording";
// The names the program is looked for under in each folder, in this order: the macOS
// name, then the name it has in NDI's SDK for Linux.
inline constexpr std::array<std::string_view, 2> kRecordProgramNames{kRecordProgramName, "ndi-record"};

// The supervisor's times, on the application clock.
inline constexpr auto kRecordProgramPass = std::chrono::milliseconds(100);
inline constexpr auto kRecordProgramShutdownPass = std::chrono::milliseconds(50);
inline constexpr auto kRecordProgramRestartDelay = std::chrono::seconds(2);
inline constexpr auto kRecordProgramRetryDelay = std::chrono::seconds(5);
inline constexpr auto kRecordProgramQuitLimit = std::chrono::seconds(10);

// Where the program is looked for, in order: "../Helpers" beside the running program,
// the running program's own folder, and "/usr/local/bin"; in each folder under every
// name of kRecordProgramNames. No folder of the build machine.
std::vector<std::string> default_record_program_candidates();

// The first candidate that is a regular file (links followed) we may execute; else
// "NDI's recording program ({name}) is not installed. Choose another format in Recording
// Settings." Blocking (it looks at the file system).
Result<std::string> find_ndi_record_program(const std::vector<std::string>& candidates);

// One started child, owned by its supervisor. Collected (killed if need be) when dropped.
struct RecordProgramChild {
    std::shared_ptr<RecordProgramChannel> messages;
    std::string file;  // the "-o" path plus ".mov"
    pid_t pid = -1;
    std::optional<int> status;  // the wait status, once collected
    bool collected = false;     // waited for (or found not to be ours any more)
    int stdin_fd = -1;           // -1 once the quit line has been sent
    std::uint32_t part = 0;  // taken for good once it has started
    bool started = false;  // its "record_started" has come
    std::optional<Clock::time_point> quit_at;
    std::optional<Clock::time_point> exited_at;  // when it was first seen gone

    RecordProgramChild() = default;
    RecordProgramChild(const RecordProgramChild&) = delete;
    RecordProgramChild& operator=(const RecordProgramChild&) = delete;
    ~RecordProgramChild();
};

// A wait status as the log shows it: "exit status: 1" or "signal: 9".
std::string describe_exit_status(int status);

// The output path without its extension for `part` in `folder`, or "no folder to record to".
Result<std::string> record_program_output_path(const RecordingSession& session, const std::string& label,
                                               std::uint32_t part, RecordingFolder folder);

// Starts one child on `source` with the command line "-i" name ["-u" url] "-o" path
// "-nothumbnail" "-noautochop" and its output reader, writing into `folder`. A source name
// or URL that begins with "-" is refused: the program would read it as one of its options.
Result<std::unique_ptr<RecordProgramChild>> spawn_record_program(const RecordingSession& session, CameraRecorder& camera,
                                                                 std::uint32_t camera_number,
                                                                 const std::string& program, const NdiSource& source,
                                                                 std::uint32_t part, RecordingFolder folder);

// Sends "<quit/>" and a line feed once, then closes the child's input.
void send_record_program_quit(RecordProgramChild& child);

// Closes the input, kills the child if it still runs, collects it and leaves its messages.
void end_record_program(RecordProgramChild& child);

// What a message of `child` changes in the camera's status and the log.
void apply_record_program_message(CameraRecorder& camera, const RecordingSession& session,
                                  std::uint32_t camera_number, RecordProgramChild& child,
                                  const RecordProgramMessage& message);

// Body of the thread "rec-{slot}": runs until `stop` is requested and every child is
// collected.
void run_record_program_supervisor(const std::string& program, const CameraThreadContext& ctx, std::stop_token stop);

}  // namespace kelmar
