// The NDI stand-in runtime as the tests reach it: its path in the build tree, a handle on
// one copy of it (a library opened by path is one instance per file), and its controls.
#pragma once

#include "../fakes/ndi_standin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelmar::test_support {

inline const std::string kStandinPath = KELMAR_NDI_STANDIN_PATH;
inline const std::string kPartialStandinPath = KELMAR_NDI_STANDIN_PARTIAL_PATH;

// Keeps one stand-in file loaded for the test and reaches its controls. The loader's own
// dlopen of the same path finds this instance.
class Standin {
public:
    explicit Standin(const std::string& path = kStandinPath)
    {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("cannot open the stand-in: ") + ::dlerror());
        configure_ = reinterpret_cast<ndi_standin_configure_fn>(::dlsym(handle_, "ndi_standin_configure"));
        counter_ = reinterpret_cast<ndi_standin_counter_fn>(::dlsym(handle_, "ndi_standin_counter"));
        reset_ = reinterpret_cast<ndi_standin_reset_counters_fn>(::dlsym(handle_, "ndi_standin_reset_counters"));
        receivers_ = reinterpret_cast<ndi_standin_receivers_fn>(::dlsym(handle_, "ndi_standin_receivers"));
        configure("{}");
        reset_();
    }
    ~Standin() { ::dlclose(handle_); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    void configure(const std::string& script) { ASSERT_EQ(configure_(script.c_str()), 0) << script; }
    std::uint64_t counter(const char* name) const { return counter_(name); }
    std::string receivers() const
    {
        std::string buf(8192, '\0');
        const int n = receivers_(buf.data(), static_cast<int>(buf.size()));
        buf.resize(std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1));
        return buf;
    }

private:
    void* handle_ = nullptr;
    ndi_standin_configure_fn configure_ = nullptr;
    ndi_standin_counter_fn counter_ = nullptr;
    ndi_standin_reset_counters_fn reset_ = nullptr;
    ndi_standin_receivers_fn receivers_ = nullptr;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kelmar-ndi-test-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kelmar::test_support
