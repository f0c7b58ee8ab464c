#include "core/dynamic_library.hpp"

#include <dlfcn.h>

namespace kelmar {

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary()
{
    if (handle_) ::dlclose(handle_);
}

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path)
{
    DynamicLibrary lib;
    lib.handle_ = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib.handle_) {
        const char* why = ::dlerror();
        return make_error(std::string(why ? why : "not loadable"));
    }
    return lib;
}

Result<void*> DynamicLibrary::symbol(const char* name) const
{
    if (!handle_) return make_error(std::string("not loaded"));
    // dlsym answers null for a symbol that is missing; dlerror tells that apart.
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p) {
        const char* why = ::dlerror();
        return make_error(std::string(why ? why : "not found"));
    }
    return p;
}

}  // namespace kelmar
