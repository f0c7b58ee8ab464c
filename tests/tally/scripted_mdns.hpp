// A scripted stand-in for the mDNS browser: a test says what the network announces and
// when the browser fails or stops; the client sees the same events as from Avahi.
#pragma once

#include "tally/mdns.hpp"

#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar::test_support {

class ScriptedMdns {
public:
    // The next browse fails with this text (once).
    void fail_next(std::string text)
    {
        std::lock_guard lk(m_);
        fail_ = std::move(text);
    }
    int browsers() const
    {
        std::lock_guard lk(m_);
        return made_;
    }

    MdnsBrowse browse()
    {
        return [this](const std::string& type, MdnsCallbacks callbacks) -> Result<std::unique_ptr<MdnsBrowser>> {
            std::lock_guard lk(m_);
            ++made_;
            types_.push_back(type);
            if (fail_) {
                auto text = std::move(*fail_);
                fail_.reset();
                return make_error(std::move(text));
            }
            callbacks_ = std::move(callbacks);
            return std::unique_ptr<MdnsBrowser>(std::make_unique<Browser>(this));
        };
    }

    static std::string full(const std::string& instance) { return instance + "._tarvotally._tcp.local."; }
    void found(const std::string& full_name) { send({MdnsEvent::Kind::found, full_name, {}, 0}); }
    void resolved(const std::string& full_name, std::vector<std::string> addresses, std::uint16_t port)
    {
        MdnsEvent e{MdnsEvent::Kind::resolved, full_name, {}, port};
        for (const auto& a : addresses) e.addresses.push_back(boost::asio::ip::make_address(a));
        send(std::move(e));
    }
    void removed(const std::string& full_name) { send({MdnsEvent::Kind::removed, full_name, {}, 0}); }

    // The network as mDNS shows it, one announcement per interface, turned into events the
    // way the platform's browser does it.
    void announce(const std::string& full_name, int interface) { send_all(seen_.announced(full_name, {interface, 0})); }
    void withdraw(const std::string& full_name, int interface) { send_all(seen_.withdrawn(full_name, {interface, 0})); }
    void resolve_on(const std::string& full_name, int interface, const std::string& address, std::uint16_t port)
    {
        send_all(seen_.resolved(full_name, {interface, 0}, boost::asio::ip::make_address(address), port));
    }
    void stop()
    {
        std::lock_guard lk(m_);
        if (callbacks_ && callbacks_->on_stopped) callbacks_->on_stopped();
    }
    std::vector<std::string> types() const
    {
        std::lock_guard lk(m_);
        return types_;
    }

private:
    struct Browser : MdnsBrowser {
        explicit Browser(ScriptedMdns* o) : owner(o) {}
        ~Browser() override
        {
            std::lock_guard lk(owner->m_);
            owner->callbacks_.reset();
        }
        ScriptedMdns* owner;
    };

    void send(MdnsEvent e)
    {
        std::lock_guard lk(m_);
        if (callbacks_) callbacks_->on_event(std::move(e));
    }
    void send_all(std::vector<MdnsEvent> events)
    {
        for (auto& e : events) send(std::move(e));
    }

    mutable std::mutex m_;
    std::optional<std::string> fail_;
    std::optional<MdnsCallbacks> callbacks_;
    std::vector<std::string> types_;
    int made_ = 0;
    MdnsAnnouncements seen_;  // the test's thread only
};

}  // namespace kelmar::test_support
