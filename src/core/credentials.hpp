// The platform's credential store (camera and tally passwords). Calls block: run them on
// the blocking pool.
#pragma once

#include "core/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored secret, nothing when there is no entry, or an error.
    virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
    virtual Result<void> set(std::string_view account, std::string_view secret) = 0;
    // Removing an absent entry succeeds.
    virtual Result<void> remove(std::string_view account) = 0;
};

// Secret Service (libsecret), one item per account under the application's schema.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string service);

// In memory, for tests; fail() makes every later call fail until cleared.
class MemoryCredentialStore : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view account) override;
    Result<void> set(std::string_view account, std::string_view secret) override;
    Result<void> remove(std::string_view account) override;

    void set_failing(bool failing);
    std::map<std::string, std::string> entries() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::string, std::less<>> entries_;
    bool failing_ = false;
};

}  // namespace kelmar
