// Conversions between the core's 8-bit texts (the system's ANSI code page) and the wide texts of
// the Windows API. For the OS layer and the Windows front end.
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::wstring FromAnsi(std::string_view text);
std::string ToAnsi(std::wstring_view text);

}  // namespace plat
