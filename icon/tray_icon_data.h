// The tray icon, an ICO of eleven sizes from 16 to 256 pixels, built in.
#pragma once

#include <string_view>

namespace divi::icon {

std::string_view TrayIconBytes();

}  // namespace divi::icon
