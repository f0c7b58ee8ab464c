#include "core/credentials.hpp"

#include <libsecret/secret.h>

namespace kelmar {

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view account)
{
    std::lock_guard lk(m_);
    if (failing_) return make_error("The credential store is not available.");
    auto it = entries_.find(account);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::set(std::string_view account, std::string_view secret)
{
    std::lock_guard lk(m_);
    if (failing_) return make_error("The credential store is not available.");
    entries_[std::string(account)] = std::string(secret);
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view account)
{
    std::lock_guard lk(m_);
    if (failing_) return make_error("The credential store is not available.");
    if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
    return {};
}

void MemoryCredentialStore::set_failing(bool failing)
{
    std::lock_guard lk(m_);
    failing_ = failing;
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const
{
    std::lock_guard lk(m_);
    return {entries_.begin(), entries_.end()};
}

namespace {

const SecretSchema* kelmar_schema()
{
    static const SecretSchema schema = {
        "com.orvaneworks.kelmar2.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string take_error(GError* err)
{
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return "The credential store failed: " + text;
}

class SecretServiceStore : public CredentialStore {
public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    Result<std::optional<std::string>> get(std::string_view account) override
    {
        const std::string acc(account);
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(kelmar_schema(), nullptr, &err, "service", service_.c_str(),
                                                "account", acc.c_str(), nullptr);
        if (err) return make_error(take_error(err));
        if (!pw) return std::optional<std::string>();
        std::string out(pw);
        secret_password_free(pw);
        return std::optional<std::string>(std::move(out));
    }

    Result<void> set(std::string_view account, std::string_view secret) override
    {
        const std::string acc(account), sec(secret);
        const std::string label = service_ + " " + acc;
        GError* err = nullptr;
        gboolean ok = secret_password_store_sync(kelmar_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 sec.c_str(), nullptr, &err, "service", service_.c_str(),
                                                 "account", acc.c_str(), nullptr);
        if (err) return make_error(take_error(err));
        if (!ok) return make_error("The credential store failed: the password was not stored.");
        return {};
    }

    Result<void> remove(std::string_view account) override
    {
        const std::string acc(account);
        GError* err = nullptr;
        secret_password_clear_sync(kelmar_schema(), nullptr, &err, "service", service_.c_str(), "account",
                                   acc.c_str(), nullptr);
        if (err) return make_error(take_error(err));
        return {};
    }

private:
    std::string service_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service)
{
    return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace kelmar
