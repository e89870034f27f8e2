// Conversions between the core's 8-bit ANSI texts and the wide texts of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace win32ui {

std::wstring FromAnsi(std::string_view text);
std::string ToAnsi(std::wstring_view text);

}  // namespace win32ui
