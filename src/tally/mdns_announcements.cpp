#include "tally/mdns.hpp"

#include <algorithm>

namespace kelmar {

bool MdnsAnnouncements::contains(const std::string& full_name, Where where) const
{
    const auto it = instances_.find(full_name);
    return it != instances_.end() && it->second.announcements.count(where) > 0;
}

std::vector<MdnsEvent> MdnsAnnouncements::announced(const std::string& full_name, Where where)
{
    auto [it, first] = instances_.try_emplace(full_name);
    it->second.announcements.try_emplace(where);
    if (!first) return {};
    return {MdnsEvent{MdnsEvent::Kind::found, full_name, {}, 0}};
}

std::vector<MdnsEvent> MdnsAnnouncements::resolved(const std::string& full_name, Where where,
                                                   boost::asio::ip::address address, std::uint16_t port)
{
    const auto it = instances_.find(full_name);
    if (it == instances_.end()) return {};
    const auto a = it->second.announcements.find(where);
    if (a == it->second.announcements.end()) return {};  // withdrawn meanwhile
    auto& announcement = a->second;
    ++reports_;
    if (announcement.address != address) {
        announcement.address = address;
        announcement.address_at = reports_;
    }
    announcement.port = port;
    announcement.resolved_at = reports_;
    return report(full_name, it->second);
}

std::vector<MdnsEvent> MdnsAnnouncements::withdrawn(const std::string& full_name, Where where)
{
    const auto it = instances_.find(full_name);
    if (it == instances_.end() || it->second.announcements.erase(where) == 0) return {};
    if (it->second.announcements.empty()) {
        instances_.erase(it);
        return {MdnsEvent{MdnsEvent::Kind::removed, full_name, {}, 0}};
    }
    return report(full_name, it->second);
}

std::vector<MdnsEvent> MdnsAnnouncements::report(const std::string& full_name, Instance& instance)
{
    std::vector<const Announcement*> known;
    for (const auto& [where, a] : instance.announcements)
        if (a.address) known.push_back(&a);
    // Until one of the announcements left has resolved, the instance keeps what it had.
    if (known.empty()) return {};
    std::sort(known.begin(), known.end(), [](const Announcement* x, const Announcement* y) {
        if (x->address->is_v4() != y->address->is_v4()) return x->address->is_v4();
        return x->address_at < y->address_at;
    });
    std::vector<boost::asio::ip::address> addresses;
    for (const auto* a : known)
        if (std::find(addresses.begin(), addresses.end(), *a->address) == addresses.end()) addresses.push_back(*a->address);
    // The port the latest report gave.
    const auto latest = std::max_element(known.begin(), known.end(), [](const Announcement* x, const Announcement* y) {
        return x->resolved_at < y->resolved_at;
    });
    auto now = std::make_pair(std::move(addresses), (*latest)->port);
    if (instance.reported == now) return {};
    instance.reported = now;
    return {MdnsEvent{MdnsEvent::Kind::resolved, full_name, std::move(now.first), now.second}};
}

}  // namespace kelmar
