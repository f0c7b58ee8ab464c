// What the page is told about each camera kind, read from the kind table: the operator's
// name for it, the port a new camera starts with, whether a VISCA transport is chosen for
// it, the controls it offers and the scales of its values. The page holds no table of its
// own; it receives this one with the desk.
#pragma once

#include "desk/records.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kelmar {

// Every kind in the kind table's order (the order of the Settings dialog's menu).
nlohmann::ordered_json kind_features_value();

// The desk as the page receives it: its page form with the kind features under "kinds".
// The desk file and the show documents never carry them.
std::string desk_for_page_json(const Desk& desk);

}  // namespace kelmar
