// Helpers for the Windows API: functions of newer Windows versions, looked up at run time so
// that the program still starts on a system that lacks them, and the integers that carry
// handles and pointers.
#pragma once

#include <windows.h>

// Values of newer Windows that the build for older ones does not declare. On a system that does
// not know them, the message never comes and the default is what that system uses.
#ifndef USER_DEFAULT_SCREEN_DPI
#define USER_DEFAULT_SCREEN_DPI 96
#endif
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace win32ui {

// The address of an exported function of an already loaded system module, or nullptr.
template <typename Function>
Function SystemFunction(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

// Window messages and window data carry handles and pointers in integers.
template <typename Pointer>
Pointer FromInteger(LONG_PTR value) {
  return reinterpret_cast<Pointer>(value);  // NOLINT(performance-no-int-to-ptr)
}

// The window procedure of a window class whose windows each belong to one Owner object: the
// object given as CreateWindowEx's last argument is kept in the window's user data, and every
// message goes to its HandleMessage from then until the window is gone.
template <typename Owner>
LRESULT CALLBACK ForwardingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* owner = static_cast<Owner*>(FromInteger<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  } else if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  }
  auto* owner = FromInteger<Owner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (owner == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return owner->HandleMessage(window, message, wParam, lParam);
}

}  // namespace win32ui
