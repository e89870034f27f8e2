// The program's two kinds of modal message: the plain message box and the error box.
#pragma once

#include <windows.h>

#include <string>

namespace win32ui {

// Centred on the screen, the given caption, no icon, the text word-wrapped, and one OK button
// that is both the default and the cancel button. Returns when the user dismisses it.
void ShowPlainBox(HINSTANCE instance, HWND owner, const std::wstring& caption,
                  const std::wstring& text);

// The system's message box with the stop icon and one OK button.
void ShowStopBox(HWND owner, const std::wstring& caption, const std::wstring& text);

}  // namespace win32ui
