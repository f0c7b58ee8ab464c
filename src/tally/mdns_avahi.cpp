#include "core/log.hpp"
#include "tally/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <map>
#include <utility>

namespace kelmar {

namespace {

class AvahiBrowser : public MdnsBrowser {
public:
    AvahiBrowser(std::string type, MdnsCallbacks callbacks) : type_(std::move(type)), callbacks_(std::move(callbacks)) {}

    ~AvahiBrowser() override
    {
        if (poll_) avahi_threaded_poll_stop(poll_);
        // Frees the browser and the resolvers with it.
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    Result<void> start()
    {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return make_error("cannot start the mDNS browser");
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiBrowser::on_client, this, &error);
        if (!client_) return make_error(avahi_strerror(error));
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), "local",
                                             AvahiLookupFlags(0), &AvahiBrowser::on_browse, this);
        if (!browser_) return make_error(avahi_strerror(avahi_client_errno(client_)));
        if (avahi_threaded_poll_start(poll_) < 0) return make_error("cannot start the mDNS browser");
        return {};
    }

private:
    static std::string full_name(const char* name, const char* type, const char* domain)
    {
        return std::string(name) + "." + type + "." + domain + ".";
    }

    void stopped(std::string_view why)
    {
        if (stopped_) return;
        stopped_ = true;
        log_warn("tally", std::string("mDNS browser stopped: ") + std::string(why));
        if (callbacks_.on_stopped) callbacks_.on_stopped();
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* self)
    {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(self)->stopped(avahi_strerror(avahi_client_errno(c)));
    }

    void send(std::vector<MdnsEvent> events)
    {
        for (auto& e : events) callbacks_.on_event(std::move(e));
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* p)
    {
        auto* self = static_cast<AvahiBrowser*>(p);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const auto full = full_name(name, type, domain);
            const MdnsAnnouncements::Where where{iface, proto};
            const bool fresh = !self->seen_.contains(full, where);
            self->send(self->seen_.announced(full, where));
            if (!fresh) break;
            // One resolver per announcement (interface and protocol), kept until the
            // announcement goes: it reports again whenever the address or port changes.
            if (auto* r = avahi_service_resolver_new(self->client_, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                                     AvahiLookupFlags(0), &AvahiBrowser::on_resolve, self))
                self->resolvers_[{full, where}] = r;
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const auto full = full_name(name, type, domain);
            const MdnsAnnouncements::Where where{iface, proto};
            if (auto it = self->resolvers_.find({full, where}); it != self->resolvers_.end()) {
                avahi_service_resolver_free(it->second);
                self->resolvers_.erase(it);
            }
            self->send(self->seen_.withdrawn(full, where));
            break;
        }
        case AVAHI_BROWSER_FAILURE: self->stopped(avahi_strerror(avahi_client_errno(self->client_))); break;
        default: break;
        }
    }

    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* a, uint16_t port,
                           AvahiStringList*, AvahiLookupResultFlags, void* p)
    {
        auto* self = static_cast<AvahiBrowser*>(p);
        // The announcement this resolver belongs to.
        const auto it = std::find_if(self->resolvers_.begin(), self->resolvers_.end(),
                                     [r](const auto& entry) { return entry.second == r; });
        if (it == self->resolvers_.end()) return;
        // A failure (no answer in time) leaves the announcement as it was; the resolver
        // goes on and reports when an answer comes.
        if (event != AVAHI_RESOLVER_FOUND || !a) return;
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, a);
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(text, ec);
        if (ec) return;
        if (address.is_v6() && address.to_v6().is_link_local()) {
            auto v6 = address.to_v6();
            v6.scope_id(static_cast<unsigned long>(iface));
            address = v6;
        }
        self->send(self->seen_.resolved(it->first.first, it->first.second, address, port));
    }

    std::string type_;
    MdnsCallbacks callbacks_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool stopped_ = false;
    // The browser's thread only. The resolvers are freed with the client.
    MdnsAnnouncements seen_;
    std::map<std::pair<std::string, MdnsAnnouncements::Where>, AvahiServiceResolver*> resolvers_;
};

}  // namespace

Result<std::unique_ptr<MdnsBrowser>> avahi_browse(const std::string& service_type, MdnsCallbacks callbacks)
{
    auto browser = std::make_unique<AvahiBrowser>(service_type, std::move(callbacks));
    if (auto r = browser->start(); !r) return make_error(r.error());
    return std::unique_ptr<MdnsBrowser>(std::move(browser));
}

}  // namespace kelmar
