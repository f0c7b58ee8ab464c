// The page files compiled into the program (generated from the front end's build output
// by embed_page_assets at build time). Only the programs that show the page link them
// (kelmar_page_files) and hand them to the application: the application's library and
// its tests do not wait on the page's build.
#pragma once

#include "platform/shell.hpp"

#include <span>

namespace kelmar {

std::span<const PageAsset> compiled_page_assets();

}  // namespace kelmar
