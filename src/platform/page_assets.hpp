// The page files compiled into the program (generated from the front end's build output
// by embed_page_assets at build time).
#pragma once

#include "platform/shell.hpp"

#include <span>

namespace kelmar {

std::span<const PageAsset> compiled_page_assets();

}  // namespace kelmar
