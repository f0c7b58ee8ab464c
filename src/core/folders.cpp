#include "core/folders.hpp"

#include "core/identity.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kelmar {

namespace {
std::optional<std::filesystem::path> env_path(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
    return p;
}
}  // namespace

std::optional<std::filesystem::path> home_folder()
{
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return std::filesystem::path(out->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_folder()
{
    if (auto x = env_path("XDG_DATA_HOME")) return *x / kAppIdentifier;
    if (auto h = home_folder()) return *h / ".local" / "share" / kAppIdentifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_log_folder()
{
    if (auto x = env_path("XDG_STATE_HOME")) return *x / kAppIdentifier / "logs";
    if (auto h = home_folder()) return *h / ".local" / "state" / kAppIdentifier / "logs";
    return std::nullopt;
}

std::optional<std::filesystem::path> program_folder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace kelmar
