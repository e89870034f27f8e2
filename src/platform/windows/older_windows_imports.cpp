// Imports that the MinGW-w64 runtime libraries bring into every program but that Windows XP lacks,
// answered here instead. Each one is the import-table pointer of its function (the symbol that a
// call through the DLL import resolves to): the linker takes this object's definition and so
// never pulls the import library's entry, and the program starts on systems without it. The
// replacement looks the function up at run time and uses it where the system has it, and
// otherwise does what it does from what older systems offer.
//
// Link this object into each shipped Windows binary (CMake: zo_windows_floor()).
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

using TickCount64Function = ULONGLONG(WINAPI*)();

// Milliseconds since the system started, from the 32-bit count that wraps every 49.7 days: the
// count's wraps are kept in the high half. Exact as long as it is called at least once per wrap
// (the runtime asks for it whenever it waits with a time-out).
ULONGLONG WINAPI TickCount64FromTickCount() {
  static std::atomic<uint64_t> last{0};
  uint64_t seen = last.load();
  for (;;) {
    const uint32_t now = GetTickCount();
    uint64_t wraps = seen >> 32;
    if (now < static_cast<uint32_t>(seen)) ++wraps;
    const uint64_t next = (wraps << 32) | now;
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

ULONGLONG WINAPI TickCount64() {
  // Looked up once; a race only looks it up twice.
  static std::atomic<TickCount64Function> chosen{nullptr};
  TickCount64Function function = chosen.load(std::memory_order_acquire);
  if (function == nullptr) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    function = kernel != nullptr ? reinterpret_cast<TickCount64Function>(reinterpret_cast<void*>(
                                       GetProcAddress(kernel, "GetTickCount64")))
                                 : nullptr;
    if (function == nullptr) function = &TickCount64FromTickCount;
    chosen.store(function, std::memory_order_release);
  }
  return function();
}

}  // namespace

// The import-table symbol's name: "__imp_" and the function's name; on 32-bit x86 the stdcall
// name with its leading underscore and argument bytes.
#if defined(__i386__)
#define ZO_IMPORT_SYMBOL(name, argumentBytes) "__imp__" #name "@" #argumentBytes
#else
#define ZO_IMPORT_SYMBOL(name, argumentBytes) "__imp_" #name
#endif

extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): an import-table entry
extern TickCount64Function zoGetTickCount64Import __asm__(ZO_IMPORT_SYMBOL(GetTickCount64, 0));
TickCount64Function zoGetTickCount64Import = &TickCount64;
}
