// The one way a camera feature's reporter stores a reading: under the table's lock, a
// changed reading is stored, logged once and sent as the feature's event, so the log and
// the page see one slot's changes in the order they were stored.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"
#include "core/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace kelmar {

template <class Reading>
Async<void> report_reading(CameraDesk& desk, ReadingTable<Reading>& table, std::size_t index,
                           std::optional<Reading> reading,
                           std::string (*log_message)(std::size_t, const std::optional<Reading>&), const char* key,
                           const char* event)
{
    if (index >= table.slots.size()) co_return;
    auto guard = co_await table.lock.lock();
    auto& slot = table.slots[index];
    if (slot == reading) co_return;
    slot = reading;
    auto& log = desk.camera_readings().log;
    if (log) log("page: " + log_message(index, reading));
    nlohmann::ordered_json payload;
    payload["index"] = index;
    payload[key] = write_json_value(reading);
    desk.emit_camera_event(event, payload.dump());
}

// Every slot's reading as the page gets it from the "…_all" commands: a list of eight,
// null where a slot has none.
template <class Reading>
Async<nlohmann::ordered_json> all_readings_json(ReadingTable<Reading>& table)
{
    decltype(table.slots) copy;
    {
        auto guard = co_await table.lock.lock();
        copy = table.slots;
    }
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : copy) out.push_back(write_json_value(r));
    co_return out;
}

}  // namespace kelmar
