// Drives ZOConfig.exe the way a user meets it, for the end-to-end tests: starts it in a
// prepared folder, waits for its window and boxes, checks what they show, presses their
// buttons, takes screenshots, and finally checks what the simulated instrument saw.
//
// Usage: zo_gui_driver <folder> <steps file>
//
// The folder holds ZOConfig.exe, the simulator's ftd2xx.dll (unless a test leaves it out),
// Tolvane.conf, scenario.json and the board data files board.bin and board.orig. Screenshots
// (NN-what.bmp) are written into the folder. The steps file holds one step a line:
//
//   lock-conf               hold Tolvane.conf open for writing, so the program cannot read it
//   plant-other-backup      put a backup of another instrument of the same serial number (a
//                           block that differs from board.orig outside bytes 8 to 11) in the
//                           program's backup folder
//   windows-version V       make the program see Windows version V (win95, nt40, ...)
//   launch                  start the program (its current folder is not its own folder)
//   plain TEXT              wait for the plain message box and check it and its text
//   error TEXT              the same for the error box (stop icon)
//   ok | escape             dismiss the open box with its OK button, or with Esc
//   window enabled|disabled wait for the main window, with no box open, and check its layout
//   click | enter | close   click Apply, press Enter on it, or close the main window
//   menu undo|folder        choose "Undo last apply" or "Open backup folder" in the window's
//                           system menu (the command the menu sends)
//   question TEXT           wait for the Yes/No box and check it and its text
//   yes | no                answer the open Yes/No box
//   minimise                minimise the main window: the program goes to its task-bar entry
//   restore                 restore the program from its task-bar entry
//   exit                    wait for the program to end with exit code 0
//   never-shown             the main window was never visible
//   no-calls                the simulator saw no D2XX call at all
//   board-reads N           N board data read requests (0x25) were sent
//   board-writes N          N board data write requests (0x26) were sent
//   low-power XX            the low-power command XX (16 or 2D) was sent once, and then the
//                           device was closed, once, as the last call
//   no-close                neither a low-power command nor a close was sent
//   board HEX               board.bin holds bytes 8 to 11 as HEX, every other byte as board.orig
//   backup HEX              a backup in the backup folder holds the first 128 bytes of board.orig
//                           with bytes 8 to 11 as HEX
//
// The program's per-user folder (%LOCALAPPDATA%: backups, audit log) is the folder's "state".
// In TEXT, "\n" stands for a line break, "{folder}" for the folder, and a final "*" matches any
// rest. Every wait polls with a deadline (30 s; ZO_E2E_DEADLINE sets another number of seconds).
// Exit code 0 when every step passed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "state_folder.h"
#include "test_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDefaultDeadlineSeconds = 30;
constexpr int kLongestDeadlineSeconds = 3600;
constexpr DWORD kPollMs = 50;

constexpr const wchar_t* kProgramFile = L"ZOConfig.exe";
constexpr const wchar_t* kApplicationTitle = L"Zoconfig";
constexpr const wchar_t* kWindowCaption = L"ZORadiradez config utility";
constexpr const wchar_t* kApplyCaption = L"Apply ZORadiradez configuration now!";
constexpr const wchar_t* kAppDefaultsKey = L"Software\\Wine\\AppDefaults\\ZOConfig.exe";
// The program's system menu items (resource.h of the program).
constexpr WPARAM kUndoCommand = 0x0010;
constexpr WPARAM kOpenBackupFolderCommand = 0x0020;

// The stored layout, in pixels at 120 pixels per inch.
constexpr int kDesignDpi = 120;
constexpr int kWindowWidth = 317, kWindowHeight = 91;
constexpr int kButtonLeft = 8, kButtonTop = 16, kButtonWidth = 289, kButtonHeight = 25;

class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

[[noreturn]] void Fail(const std::string& what) { throw StepFailed(what); }

// How long a step waits for a window, a box or the program's end: ZO_E2E_DEADLINE seconds where
// it is set (Wine under an emulator starts programs slowly), else 30.
Clock::duration Deadline() {
  static const Clock::duration deadline = [] {
    wchar_t text[16] = {};
    const DWORD n = GetEnvironmentVariableW(L"ZO_E2E_DEADLINE", text, 16);
    const long seconds = n > 0 && n < 16 ? std::wcstol(text, nullptr, 10) : 0;
    return std::chrono::seconds(
        seconds > 0 && seconds <= kLongestDeadlineSeconds ? seconds : kDefaultDeadlineSeconds);
  }();
  return deadline;
}

// Window messages carry pointers in integers.
template <typename Pointer>
Pointer FromInteger(LONG_PTR value) {
  return reinterpret_cast<Pointer>(value);  // NOLINT(performance-no-int-to-ptr)
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  std::wstring out;  // line breaks as plain "\n"
  for (wchar_t ch : text) {
    if (ch != L'\r') out += ch;
  }
  return out;
}

std::wstring ClassName(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

bool TextMatches(const std::wstring& actual, const std::wstring& expected) {
  if (!expected.empty() && expected.back() == L'*') {
    return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
  }
  return actual == expected;
}

LONG_PTR Style(HWND window) { return GetWindowLongPtrW(window, GWL_STYLE); }

BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  FromInteger<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, CollectWindow, reinterpret_cast<LPARAM>(&children));
  return children;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

template <typename Function>
Function UserFunction(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = UserFunction<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpi != nullptr) return getDpi(window);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

int Scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), kDesignDpi); }

// ---- Screenshots ------------------------------------------------------------------------------

std::vector<uint8_t> CaptureScreen(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  std::vector<uint8_t> pixels;
  if (dib != nullptr && bits != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    const auto* begin = static_cast<const uint8_t*>(bits);
    pixels.assign(begin, begin + static_cast<std::size_t>((width * 3 + 3) & ~3) * height);
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

void WriteBmp(const std::wstring& path, int width, int height, const std::vector<uint8_t>& pixels) {
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(pixels.size());
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  std::ofstream out(path.c_str(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(reinterpret_cast<const char*>(pixels.data()),
            static_cast<std::streamsize>(pixels.size()));
}

// Which of the message box icons a static control shows: the one that, drawn by us on the
// control's background, comes closest to what the screen shows.
LPCWSTR IconShown(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC shown = CreateCompatibleDC(screen);
  HDC drawn = CreateCompatibleDC(screen);
  HBITMAP shownBitmap = CreateCompatibleBitmap(screen, width, height);
  HBITMAP drawnBitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ oldShown = SelectObject(shown, shownBitmap);
  HGDIOBJ oldDrawn = SelectObject(drawn, drawnBitmap);
  BitBlt(shown, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  HBRUSH background = CreateSolidBrush(GetPixel(shown, 0, 0));
  LPCWSTR best = nullptr;
  long long bestDistance = -1;
  for (LPCWSTR icon : {IDI_HAND, IDI_EXCLAMATION, IDI_ASTERISK, IDI_QUESTION}) {
    const RECT all{0, 0, width, height};
    FillRect(drawn, &all, background);
    DrawIconEx(drawn, 0, 0,
               static_cast<HICON>(LoadImageW(nullptr, icon, IMAGE_ICON, width, height, LR_SHARED)),
               width, height, 0, nullptr, DI_NORMAL);
    long long distance = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const COLORREF a = GetPixel(shown, x, y);
        const COLORREF b = GetPixel(drawn, x, y);
        distance += std::abs(GetRValue(a) - GetRValue(b)) + std::abs(GetGValue(a) - GetGValue(b)) +
                    std::abs(GetBValue(a) - GetBValue(b));
      }
    }
    if (bestDistance < 0 || distance < bestDistance) {
      bestDistance = distance;
      best = icon;
    }
  }
  DeleteObject(background);
  SelectObject(shown, oldShown);
  SelectObject(drawn, oldDrawn);
  DeleteObject(shownBitmap);
  DeleteObject(drawnBitmap);
  DeleteDC(shown);
  DeleteDC(drawn);
  ReleaseDC(nullptr, screen);
  return best;
}

// ---- The session with the program ---------------------------------------------------------------

class Session {
 public:
  explicit Session(std::wstring folder) : folder_(std::move(folder)) {}
  ~Session() {
    if (process_.hProcess != nullptr) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 1);
      }
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    if (confLock_ != INVALID_HANDLE_VALUE) CloseHandle(confLock_);
    if (versionSet_) RegDeleteKeyW(HKEY_CURRENT_USER, kAppDefaultsKey);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run(const std::string& verb, const std::wstring& argument) {
    if (verb == "lock-conf") return LockConf();
    if (verb == "plant-other-backup") return PlantOtherBackup();
    if (verb == "menu") return Post(MainWindow(), WM_SYSCOMMAND, MenuCommand(argument));
    if (verb == "question") return ExpectQuestion(argument);
    if (verb == "yes") return Answer(IDYES);
    if (verb == "no") return Answer(IDNO);
    if (verb == "backup") return ExpectBackup(Narrow(argument));
    if (verb == "windows-version") return SetWindowsVersion(argument);
    if (verb == "launch") return Launch();
    if (verb == "plain") return ExpectBox(false, argument);
    if (verb == "error") return ExpectBox(true, argument);
    if (verb == "ok") return DismissBox(false);
    if (verb == "escape") return DismissBox(true);
    if (verb == "window") return ExpectWindow(argument == L"enabled");
    if (verb == "click") return Post(Button(), BM_CLICK);
    if (verb == "enter") return PressKey(Button(), VK_RETURN);
    if (verb == "close") return Post(MainWindow(), WM_CLOSE);
    if (verb == "minimise") return Minimise();
    if (verb == "restore") return Restore();
    if (verb == "exit") return ExpectExit();
    if (verb == "never-shown") {
      if (mainShown_) Fail("the main window was shown");
      return;
    }
    if (verb == "no-calls") return ExpectNoCalls();
    if (verb == "board-reads") return ExpectCommands("25", 8, Narrow(argument));
    if (verb == "board-writes") return ExpectCommands("26", 72, Narrow(argument));
    if (verb == "low-power") return ExpectLowPowerAndClose(Narrow(argument));
    if (verb == "no-close") return ExpectNoClose();
    if (verb == "board") return ExpectBoard(Narrow(argument));
    Fail("unknown step \"" + verb + "\"");
  }

  std::wstring Path(const wchar_t* name) const { return folder_ + L"\\" + name; }

 private:
  struct Windows {
    HWND main = nullptr;
    HWND box = nullptr;
  };

  // The program's visible top-level windows: the main window and an open box.
  Windows Scan() {
    Windows found;
    for (HWND window : TopLevelWindows()) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner != process_.dwProcessId || IsWindowVisible(window) == FALSE) continue;
      if (ClassName(window) == L"#32770") {
        found.box = window;
      } else if (WindowText(window) == kWindowCaption) {
        found.main = window;
      }
    }
    if (found.main != nullptr) mainShown_ = true;
    return found;
  }

  bool Ended() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }

  // Polls until ready() holds; fails at the deadline or when the program ends meanwhile.
  template <typename Ready>
  void WaitFor(const std::string& what, Ready ready) {
    const auto deadline = Clock::now() + Deadline();
    for (;;) {
      if (ready()) return;
      if (Ended()) Fail("the program ended while waiting for " + what);
      if (Clock::now() > deadline) Fail("timed out waiting for " + what);
      Sleep(kPollMs);
    }
  }

  static HWND BoxText(HWND box) {
    for (HWND child : Children(box)) {
      if (ClassName(child) == L"Static" && (Style(child) & SS_TYPEMASK) != SS_ICON) return child;
    }
    return nullptr;
  }

  static HWND BoxIcon(HWND box) {
    for (HWND child : Children(box)) {
      if (ClassName(child) == L"Static" && (Style(child) & SS_TYPEMASK) == SS_ICON) return child;
    }
    return nullptr;
  }

  static std::wstring Describe(HWND box) {
    HWND text = BoxText(box);
    return L"\"" + WindowText(box) + L"\": \"" + (text != nullptr ? WindowText(text) : L"") + L"\"";
  }

  void Launch() {
    const std::wstring exe = Path(kProgramFile);
    const std::wstring scenario = Path(L"scenario.json");
    SetEnvironmentVariableW(L"ZOSIM_SCENARIO", scenario.c_str());
    // Backups and the audit log go into the row's folder, never the prefix's user folder: the
    // program's environment says so, this driver's stays as it is.
    std::wstring environment = testsupport::EnvironmentWith(L"LOCALAPPDATA", StateFolder());
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (FALSE == CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                                &process_)) {
      Fail("cannot start " + Narrow(exe) + ", error " + std::to_string(GetLastError()));
    }
  }

  void LockConf() {
    confLock_ = CreateFileW(Path(L"Tolvane.conf").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (confLock_ == INVALID_HANDLE_VALUE) Fail("cannot hold Tolvane.conf open");
  }

  void SetWindowsVersion(const std::wstring& version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kAppDefaultsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      Fail("cannot create the Wine AppDefaults key");
    }
    versionSet_ = true;
    const auto bytes = static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key, L"Version", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(version.c_str()), bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) Fail("cannot set the Windows version");
  }

  void ExpectBox(bool stopBox, const std::wstring& text) {
    const std::string kind = stopBox ? "the error box" : "the plain message box";
    Windows found;
    WaitFor(kind, [&] {
      found = Scan();
      return found.box != nullptr && BoxText(found.box) != nullptr;
    });
    box_ = found.box;
    if ((BoxIcon(box_) != nullptr) != stopBox) {
      Fail("expected " + kind + ", found " + Narrow(Describe(box_)));
    }
    const std::wstring shown = WindowText(BoxText(box_));
    if (!TextMatches(shown, text)) {
      Fail(kind + " says \"" + Narrow(shown) + "\", expected \"" + Narrow(text) + "\"");
    }
    if (WindowText(box_) != kApplicationTitle) {
      Fail(kind + " is captioned \"" + Narrow(WindowText(box_)) + "\"");
    }
    HWND ok = GetDlgItem(box_, IDOK);
    if (ok == nullptr || WindowText(ok) != L"OK") Fail(kind + " has no OK button");
    if (!stopBox) CheckPlainBox(ok);
    // A box is modal to the main window once that is shown.
    if (found.main != nullptr &&
        (GetWindow(box_, GW_OWNER) != found.main || IsWindowEnabled(found.main) != FALSE)) {
      Fail(kind + " is not modal to the main window");
    }
    Screenshot(stopBox ? "error" : "plain");
    if (stopBox && IconShown(BoxIcon(box_)) != IDI_HAND) {
      Fail("the error box does not show the stop icon");
    }
  }

  void CheckPlainBox(HWND ok) {
    int buttons = 0;
    for (HWND child : Children(box_)) {
      if (ClassName(child) == L"Button") ++buttons;
    }
    if (buttons != 1) Fail("the plain message box has " + std::to_string(buttons) + " buttons");
    if ((Style(ok) & BS_TYPEMASK) != BS_DEFPUSHBUTTON) Fail("OK is not the default button");
    if ((Style(BoxText(box_)) & SS_TYPEMASK) != SS_LEFT) Fail("the text does not word-wrap");
    RECT r;
    GetWindowRect(box_, &r);
    const int dx = r.left + r.right - GetSystemMetrics(SM_CXSCREEN);
    const int dy = r.top + r.bottom - GetSystemMetrics(SM_CYSCREEN);
    if (std::abs(dx) > 1 || std::abs(dy) > 1) Fail("the plain message box is not centred");
  }

  void DismissBox(bool escape) {
    if (box_ == nullptr) Fail("no box is open");
    HWND ok = GetDlgItem(box_, IDOK);
    if (escape) {
      PressKey(ok, VK_ESCAPE);
    } else {
      PostMessageW(ok, BM_CLICK, 0, 0);
    }
    HWND box = box_;
    box_ = nullptr;
    const auto deadline = Clock::now() + Deadline();
    while (IsWindow(box) != FALSE && IsWindowVisible(box) != FALSE) {
      if (Clock::now() > deadline) Fail("the box did not close");
      Sleep(kPollMs);
    }
  }

  HWND MainWindow() {
    const Windows found = Scan();
    if (found.main == nullptr) Fail("the main window is not shown");
    return found.main;
  }

  HWND Button() {
    HWND button = GetWindow(MainWindow(), GW_CHILD);
    if (button == nullptr) Fail("the main window has no button");
    return button;
  }

  static void Post(HWND window, UINT message, WPARAM wParam = 0) {
    PostMessageW(window, message, wParam, 0);
  }

  static WPARAM MenuCommand(const std::wstring& item) {
    if (item == L"undo") return kUndoCommand;
    if (item == L"folder") return kOpenBackupFolderCommand;
    Fail("no menu item \"" + Narrow(item) + "\"");
  }

  void ExpectQuestion(const std::wstring& text) {
    Windows found;
    WaitFor("the Yes/No box", [&] {
      found = Scan();
      return found.box != nullptr && BoxText(found.box) != nullptr;
    });
    box_ = found.box;
    const std::wstring shown = WindowText(BoxText(box_));
    if (!TextMatches(shown, text)) {
      Fail("the Yes/No box says \"" + Narrow(shown) + "\", expected \"" + Narrow(text) + "\"");
    }
    if (WindowText(box_) != kApplicationTitle) {
      Fail("the Yes/No box is captioned \"" + Narrow(WindowText(box_)) + "\"");
    }
    HWND yes = GetDlgItem(box_, IDYES);
    HWND no = GetDlgItem(box_, IDNO);
    if (yes == nullptr || no == nullptr || GetDlgItem(box_, IDOK) != nullptr) {
      Fail("the box has no Yes and No buttons: " + Narrow(Describe(box_)));
    }
    // No is the default: Enter changes nothing.
    if ((Style(no) & BS_TYPEMASK) != BS_DEFPUSHBUTTON) Fail("No is not the default button");
    if (found.main != nullptr &&
        (GetWindow(box_, GW_OWNER) != found.main || IsWindowEnabled(found.main) != FALSE)) {
      Fail("the Yes/No box is not modal to the main window");
    }
    Screenshot("question");
  }

  void Answer(int button) {
    if (box_ == nullptr) Fail("no box is open");
    HWND control = GetDlgItem(box_, button);
    if (control == nullptr) Fail("the open box has no such button");
    PostMessageW(control, BM_CLICK, 0, 0);
    HWND box = box_;
    box_ = nullptr;
    WaitFor("the Yes/No box to close",
            [&] { return IsWindow(box) == FALSE || IsWindowVisible(box) == FALSE; });
  }

  std::wstring StateFolder() const { return Path(L"state"); }
  std::wstring BackupFolder() const { return StateFolder() + L"\\ZOConfig\\backups"; }

  // Lower-case hex, as the program writes a backup's bytes.
  static std::string HexOf(const std::string& bytes) {
    return testbytes::Hex(bytes, testbytes::HexCase::kLower);
  }

  // A backup in the program's format (version 1: without a fingerprint, which the program
  // computes from the bytes).
  void PlantOtherBackup() const {
    std::string block = ReadBytes(L"board.orig").substr(0, 128);
    if (block.size() != 128) Fail("board.orig holds less than 128 bytes");
    block[20] = static_cast<char>(block[20] ^ 0x5A);
    CreateDirectoryW(StateFolder().c_str(), nullptr);
    CreateDirectoryW((StateFolder() + L"\\ZOConfig").c_str(), nullptr);
    CreateDirectoryW(BackupFolder().c_str(), nullptr);
    std::ofstream out((BackupFolder() + L"\\KR7N2P64-20260101T000000Z.json").c_str(),
                      std::ios::binary);
    out << "{\"format\": \"zoconfig-backup\", \"format_version\": 1, \"serial\": \"KR7N2P64\", "
           "\"firmware\": \"2.05\", \"time\": \"2026-01-01T00:00:00Z\", \"program\": \"test\", "
           "\"address\": 0, \"length\": 128, \"bytes\": \""
        << HexOf(block) << "\"}\n";
    if (!out) Fail("cannot write the backup of another instrument");
  }

  void ExpectBackup(const std::string& hex) const {
    std::string wanted = ReadBytes(L"board.orig").substr(0, 128);
    for (std::size_t i = 0; i < 4; ++i) {
      wanted[8 + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    const std::string field = "\"bytes\": \"" + HexOf(wanted) + "\"";
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((BackupFolder() + L"\\*.json").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) Fail("no backup in " + Narrow(BackupFolder()));
    bool found = false;
    do {
      std::ifstream in((BackupFolder() + L"\\" + entry.cFileName).c_str(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      found = found || text.find(field) != std::string::npos;
    } while (FindNextFileW(search, &entry) != FALSE);
    FindClose(search);
    if (!found) Fail("no backup holds board.orig with bytes 8 to 11 as " + hex);
  }

  static void PressKey(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 0);
    PostMessageW(window, WM_KEYUP, key, 0);
  }

  void Minimise() {
    HWND main = MainWindow();
    HWND entry = GetWindow(main, GW_OWNER);
    PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    WaitFor("the program to be minimised to its task-bar entry",
            [&] { return IsWindowVisible(main) == FALSE && IsIconic(entry) != FALSE; });
    minimised_ = entry;
  }

  void Restore() {
    if (minimised_ == nullptr) Fail("the program was not minimised");
    PostMessageW(minimised_, WM_SYSCOMMAND, SC_RESTORE, 0);
    minimised_ = nullptr;
  }

  void ExpectWindow(bool enabled) {
    Windows found;
    // The button's state may still change while a handler finishes after its box.
    WaitFor(std::string("the main window with the button ") + (enabled ? "enabled" : "disabled"),
            [&] {
              found = Scan();
              if (found.box != nullptr) Fail("unexpected box " + Narrow(Describe(found.box)));
              HWND first = found.main != nullptr ? GetWindow(found.main, GW_CHILD) : nullptr;
              return first != nullptr && (IsWindowEnabled(first) != FALSE) == enabled;
            });
    HWND main = found.main;
    HWND button = GetWindow(main, GW_CHILD);
    if (ClassName(button) != L"Button") Fail("the first control is no button");
    if (GetWindow(button, GW_HWNDNEXT) != nullptr) Fail("the window has more than one control");
    if (WindowText(button) != kApplyCaption) {
      Fail("the button says \"" + Narrow(WindowText(button)) + "\"");
    }
    if ((Style(button) & WS_TABSTOP) == 0) Fail("the button is not a tab stop");

    const LONG_PTR frame =
        WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if ((Style(main) & frame) != frame) Fail("the window lacks part of the resizable frame");

    const UINT dpi = DpiOf(main);
    RECT outer;
    GetWindowRect(main, &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    if (width != Scaled(kWindowWidth, dpi) || height != Scaled(kWindowHeight, dpi)) {
      Fail("the window is " + std::to_string(width) + " x " + std::to_string(height) + " at " +
           std::to_string(dpi) + " dpi");
    }
    if (std::abs(outer.left + outer.right - GetSystemMetrics(SM_CXSCREEN)) > 1 ||
        std::abs(outer.top + outer.bottom - GetSystemMetrics(SM_CYSCREEN)) > 1) {
      Fail("the window is not centred on the screen");
    }
    RECT place;
    GetWindowRect(button, &place);
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&place), 2);
    if (place.left != Scaled(kButtonLeft, dpi) || place.top != Scaled(kButtonTop, dpi) ||
        place.right - place.left != Scaled(kButtonWidth, dpi) ||
        place.bottom - place.top != Scaled(kButtonHeight, dpi)) {
      Fail("the button stands at " + std::to_string(place.left) + "," + std::to_string(place.top) +
           " size " + std::to_string(place.right - place.left) + " x " +
           std::to_string(place.bottom - place.top));
    }

    // The task-bar entry: the window's owner, an unowned visible window with the title.
    HWND entry = GetWindow(main, GW_OWNER);
    if (entry == nullptr || WindowText(entry) != kApplicationTitle ||
        IsWindowVisible(entry) == FALSE || GetWindow(entry, GW_OWNER) != nullptr ||
        (GetWindowLongPtrW(entry, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) {
      Fail("the task bar does not show the application title");
    }
    Screenshot("window");
    // The background, once painted, just inside the client area's top-left corner.
    POINT corner{2, 2};
    ClientToScreen(main, &corner);
    HDC screen = GetDC(nullptr);
    const COLORREF background = GetPixel(screen, corner.x, corner.y);
    ReleaseDC(nullptr, screen);
    if (background != GetSysColor(COLOR_BTNFACE)) {
      char message[80];
      (void)std::snprintf(message, sizeof message,
                          "the background is %06lX, not the button face %06lX", background,
                          GetSysColor(COLOR_BTNFACE));
      Fail(message);
    }
  }

  void ExpectExit() {
    const auto deadline = Clock::now() + Deadline();
    while (!Ended()) {
      const Windows found = Scan();
      if (found.box != nullptr) Fail("unexpected box " + Narrow(Describe(found.box)));
      if (Clock::now() > deadline) Fail("the program did not end");
      Sleep(kPollMs);
    }
    DWORD code = 1;
    GetExitCodeProcess(process_.hProcess, &code);
    if (code != 0) Fail("exit code " + std::to_string(code));
  }

  std::vector<std::string> Transcript() const {
    std::ifstream in(Path(L"transcript.txt").c_str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  void ExpectNoCalls() const {
    const auto lines = Transcript();
    if (!lines.empty()) Fail("the simulator saw calls, the first: " + lines.front());
  }

  // The data of an FT_Write line, as hex; empty for other lines.
  static std::string WriteData(const std::string& line) {
    const std::size_t at = line.find(" data=");
    return line.rfind("FT_Write ", 0) == 0 && at != std::string::npos ? line.substr(at + 6) : "";
  }

  static bool IsLowPower(const std::string& data) { return data == "16" || data == "2D"; }
  static bool IsClose(const std::string& line) { return line.rfind("FT_Close", 0) == 0; }

  void ExpectCommands(const std::string& command, std::size_t hexLength,
                      const std::string& count) const {
    const auto lines = Transcript();
    const auto sent = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      const std::string data = WriteData(line);
      return data.size() == hexLength && data.rfind(command, 0) == 0;
    });
    if (sent != std::stol(count)) {
      Fail("command " + command + " sent " + std::to_string(sent) + " times, expected " + count);
    }
  }

  void ExpectLowPowerAndClose(const std::string& command) const {
    const auto lines = Transcript();
    std::vector<std::string> sent;  // the low-power commands and closes, in order
    for (const std::string& line : lines) {
      if (IsLowPower(WriteData(line))) sent.push_back(WriteData(line));
      if (IsClose(line)) sent.push_back("close");
    }
    if (sent != std::vector<std::string>{command, "close"} || !IsClose(lines.back())) {
      Fail("expected the low-power command " + command + " and then the close, once each, last");
    }
  }

  void ExpectNoClose() const {
    for (const std::string& line : Transcript()) {
      if (IsClose(line) || IsLowPower(WriteData(line))) Fail("unexpected call: " + line);
    }
  }

  std::string ReadBytes(const wchar_t* name) const {
    std::ifstream in(Path(name).c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void ExpectBoard(const std::string& hex) const {
    const std::string before = ReadBytes(L"board.orig");
    const std::string after = ReadBytes(L"board.bin");
    if (after.size() != before.size()) Fail("the board data file changed its length");
    std::string expected = before;
    for (std::size_t i = 0; i < 4; ++i) {
      expected[8 + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (after[i] != expected[i]) {
        char message[96];
        (void)std::snprintf(message, sizeof message, "board byte %zu is %02X, expected %02X", i,
                            static_cast<unsigned char>(after[i]),
                            static_cast<unsigned char>(expected[i]));
        Fail(message);
      }
    }
  }

  // Saves the screen once two captures in a row agree, so that the windows have been painted.
  void Screenshot(const std::string& what) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    std::vector<uint8_t> last = CaptureScreen(width, height);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      Sleep(100);
      std::vector<uint8_t> next = CaptureScreen(width, height);
      const bool stable = next == last;
      last = std::move(next);
      if (stable) break;
    }
    wchar_t name[64];
    (void)swprintf(name, 64, L"%02d-%hs.bmp", ++shots_, what.c_str());
    WriteBmp(Path(name), width, height, last);
  }

  std::wstring folder_;
  PROCESS_INFORMATION process_{};
  HWND box_ = nullptr;
  HWND minimised_ = nullptr;  // the task-bar entry while the program is minimised
  HANDLE confLock_ = INVALID_HANDLE_VALUE;
  bool versionSet_ = false;
  bool mainShown_ = false;
  int shots_ = 0;
};

std::wstring Unescape(std::string text, const std::wstring& folder) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  std::wstring wide = Widen(out);
  const std::wstring marker = L"{folder}";
  for (std::size_t at; (at = wide.find(marker)) != std::wstring::npos;) {
    wide.replace(at, marker.size(), folder);
  }
  return wide;
}

void BecomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (const auto set = UserFunction<SetContextFn>("SetProcessDpiAwarenessContext")) {
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc != 3) {
    (void)std::fputs("usage: zo_gui_driver <folder> <steps file>\n", stderr);
    return 2;
  }
  BecomeDpiAware();
  RegDeleteKeyW(HKEY_CURRENT_USER, kAppDefaultsKey);  // a Windows version an earlier run left set
  const std::wstring folder = argv[1];
  std::ifstream steps(argv[2]);
  if (!steps) {
    (void)std::fputs("cannot read the steps file\n", stderr);
    return 2;
  }
  Session session(folder);
  int number = 0;
  for (std::string line; std::getline(steps, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    ++number;
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    try {
      session.Run(verb, Unescape(argument, folder));
      std::printf("ok   %2d %s\n", number, line.c_str());
    } catch (const std::exception& e) {
      std::printf("FAIL %2d %s\n     %s\n", number, line.c_str(), e.what());
      (void)std::fflush(stdout);
      return 1;
    }
    (void)std::fflush(stdout);
  }
  return 0;
}
