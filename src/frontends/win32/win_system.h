// Helpers for the Windows API: functions of newer Windows versions, looked up at run time so
// that the program still starts on a system that lacks them, and the integers that carry
// handles and pointers.
#pragma once

#include <windows.h>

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

}  // namespace win32ui
