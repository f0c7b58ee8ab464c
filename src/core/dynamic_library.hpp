// A library opened at run time (dlopen): closed when the last owner lets it go, its
// symbols looked up by name and type. Errors carry the dynamic loader's own message.
#pragma once

#include "core/result.hpp"

#include <string>
#include <utility>

namespace kelmar {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // Opens `path` with its symbols kept to itself and bound on first use. The error is the
    // loader's message ("not loadable" when it gives none).
    static Result<DynamicLibrary> open(const std::string& path);

    bool is_open() const { return handle_ != nullptr; }

    // The address of `name`; the error is the loader's message ("not found" when it gives
    // none).
    Result<void*> symbol(const char* name) const;

    // The function `name` as the pointer type `Fn`.
    template <class Fn>
    Result<Fn> function(const char* name) const
    {
        auto p = symbol(name);
        if (!p) return make_error(p.error());
        return reinterpret_cast<Fn>(*p);
    }

private:
    void* handle_ = nullptr;
};

}  // namespace kelmar
