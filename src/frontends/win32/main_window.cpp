#include "main_window.h"

#include <shellapi.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "ansi_text.h"
#include "message_boxes.h"
#include "platform.h"
#include "resource.h"
#include "win_system.h"
#include "window/form_layout.h"

namespace win32ui {
namespace {

constexpr const wchar_t* kApplicationClass = L"ZOConfigApplication";
constexpr const wchar_t* kMainWindowClass = L"ZOConfigMainWindow";

using form_layout::kButtonHeight;
using form_layout::kButtonLeft;
using form_layout::kButtonTop;
using form_layout::kButtonWidth;
using form_layout::kDesignDpi;
using form_layout::kFontFamily;
using form_layout::kFontHeight;
using form_layout::kGlyphMargin;
using form_layout::kWindowHeight;
using form_layout::kWindowWidth;
using plat::FromAnsi;

int Scaled(int value, UINT dpi) { return MulDiv(value, static_cast<int>(dpi), kDesignDpi); }

UINT WindowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow =
      SystemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpiForWindow != nullptr) {
    if (const UINT dpi = getDpiForWindow(window); dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

HICON LoadProgramIcon(HINSTANCE instance, int sizeMetric) {
  const int size = GetSystemMetrics(sizeMetric);
  return static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(IDI_PROGRAM), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The button's picture holds two square images side by side: the first for the enabled
// button, the second for the disabled one; the colour of its bottom-left pixel is
// transparent. The button takes one image per drawing state.
// The images are enlarged by whole steps on displays far denser than the usual 96 pixels per
// inch, so that their pixels stay sharp.
HIMAGELIST MakeGlyphList(HINSTANCE instance, UINT dpi) {
  auto* picture = static_cast<HBITMAP>(LoadImageW(instance, MAKEINTRESOURCEW(IDB_APPLY_GLYPH),
                                                  IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (picture == nullptr) return nullptr;
  BITMAP info{};
  GetObjectW(picture, sizeof info, &info);
  const int cell = info.bmHeight;
  const int scale =
      std::max(1, static_cast<int>((dpi + USER_DEFAULT_SCREEN_DPI / 2) / USER_DEFAULT_SCREEN_DPI));
  const int size = cell * scale;
  // Drawing states, in the order the button takes its images: normal, hot, pressed,
  // disabled, defaulted, stylus-hot.
  constexpr int kStates = 6;
  constexpr int kDisabledState = 3;

  HDC screen = GetDC(nullptr);
  HDC from = CreateCompatibleDC(screen);
  HDC to = CreateCompatibleDC(screen);
  HBITMAP strip = CreateCompatibleBitmap(screen, size * kStates, size);
  ReleaseDC(nullptr, screen);
  HGDIOBJ oldFrom = SelectObject(from, picture);
  HGDIOBJ oldTo = SelectObject(to, strip);
  const COLORREF transparent = GetPixel(from, 0, info.bmHeight - 1);
  SetStretchBltMode(to, COLORONCOLOR);
  for (int state = 0; state < kStates; ++state) {
    const int image = state == kDisabledState ? 1 : 0;
    StretchBlt(to, state * size, 0, size, size, from, image * cell, 0, cell, cell, SRCCOPY);
  }
  SelectObject(from, oldFrom);
  SelectObject(to, oldTo);
  DeleteDC(from);
  DeleteDC(to);
  DeleteObject(picture);

  HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR24 | ILC_MASK, kStates, 0);
  if (list != nullptr) ImageList_AddMasked(list, strip, transparent);
  DeleteObject(strip);
  return list;
}

void RegisterWindowClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HICON large,
                         HICON small) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = proc;
  windowClass.hInstance = instance;
  windowClass.hIcon = large;
  windowClass.hIconSm = small;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = FromInteger<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = name;
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("The window class could not be registered");
  }
}

// The core's UTF-8 texts (the menu items) as wide texts.
std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

}  // namespace

// ---- Application ------------------------------------------------------------------------------

Application::Application(HINSTANCE instance)
    : instance_(instance), title_(FromAnsi(ApplicationTitle(plat::ExecutablePath()))) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  largeIcon_ = LoadProgramIcon(instance, SM_CXICON);
  smallIcon_ = LoadProgramIcon(instance, SM_CXSMICON);
  RegisterWindowClass(instance, kApplicationClass, ForwardingWindowProc<Application>, largeIcon_,
                      smallIcon_);
  // A zero-sized popup with a caption: invisible on the screen, but its caption is what the
  // task bar shows for the program.
  handle_ = CreateWindowExW(0, kApplicationClass, title_.c_str(),
                            WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                            GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0,
                            0, nullptr, nullptr, instance, this);
  if (handle_ == nullptr) throw std::runtime_error("The application window could not be created");
}

Application::~Application() {
  DestroyWindow(handle_);
  if (largeIcon_ != nullptr) DestroyIcon(largeIcon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

void Application::ShowTaskBarEntry(bool show) {
  ShowWindow(handle_, show ? SW_SHOWNOACTIVATE : SW_HIDE);
}

LRESULT Application::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETFOCUS:
      // Activated from the task bar: hand over to the main window, or to its open box.
      if (mainWindow_ != nullptr && IsWindowVisible(mainWindow_) != FALSE) {
        HWND target = GetLastActivePopup(mainWindow_);
        if (IsWindowEnabled(target) != FALSE) SetFocus(target);
      }
      return 0;
    case WM_SIZE:
      // Minimised from the main window or the task bar: the main window goes with the entry.
      if (mainWindow_ != nullptr) {
        if (wParam == SIZE_MINIMIZED) {
          ShowWindow(mainWindow_, SW_HIDE);
        } else if (IsWindowVisible(mainWindow_) == FALSE) {
          ShowWindow(mainWindow_, SW_SHOW);
        }
      }
      return 0;
    case WM_CLOSE:
      if (mainWindow_ != nullptr) PostMessageW(mainWindow_, WM_CLOSE, 0, 0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// ---- MainWindow -------------------------------------------------------------------------------

MainWindow::MainWindow(Application& application) : application_(application) {}

MainWindow::~MainWindow() {
  application_.SetMainWindow(nullptr);
  if (window_ != nullptr) DestroyWindow(window_);
  if (glyph_ != nullptr) ImageList_Destroy(glyph_);
  if (font_ != nullptr) DeleteObject(font_);
}

void MainWindow::Run() {
  Create();
  TForm1 form(*this, zo::UserBackupStore());
  form_ = &form;
  form.OnCreate();
  if (!quitRequested_ && window_ != nullptr) {
    ShowCentred();
    running_ = true;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (window_ != nullptr && IsDialogMessageW(window_, &message) != FALSE) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    running_ = false;
  }
  if (window_ != nullptr) DestroyWindow(window_);
  form_ = nullptr;
}

void MainWindow::Create() {
  const HINSTANCE instance = application_.Instance();
  RegisterWindowClass(instance, kMainWindowClass, ForwardingWindowProc<MainWindow>,
                      application_.LargeIcon(), application_.SmallIcon());
  window_ = CreateWindowExW(0, kMainWindowClass, FromAnsi(kWindowCaption).c_str(),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 0, 0,
                            application_.Handle(), nullptr, instance, this);
  if (window_ == nullptr) throw std::runtime_error("The main window could not be created");
  button_ = CreateWindowExW(0, L"BUTTON", FromAnsi(kApplyCaption).c_str(),
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, 0, 0,
                            0, 0, window_, reinterpret_cast<HMENU>(IDC_APPLY), instance, nullptr);
  if (button_ == nullptr) throw std::runtime_error("The button could not be created");
  AddBackupMenuItems();
  const UINT dpi = WindowDpi(window_);
  LayOut(dpi);
  SetWindowPos(window_, nullptr, 0, 0, Scaled(kWindowWidth, dpi), Scaled(kWindowHeight, dpi),
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  application_.SetMainWindow(window_);
}

// The backup items below a separator at the end of the system menu (the menu behind the
// window's icon, Alt+Space). Their state is set each time the menu opens (WM_INITMENUPOPUP).
void MainWindow::AddBackupMenuItems() {
  HMENU menu = GetSystemMenu(window_, FALSE);
  if (menu == nullptr) return;
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_GRAYED, IDM_UNDO_LAST_APPLY, FromUtf8(kUndoItemCaption).c_str());
  AppendMenuW(menu, MF_STRING | MF_GRAYED, IDM_OPEN_BACKUP_FOLDER,
              FromUtf8(kOpenBackupFolderCaption).c_str());
}

void MainWindow::UpdateBackupMenuItems(HMENU menu) {
  const TForm1::BackupMenuState state =
      form_ != nullptr ? form_->BackupMenu() : TForm1::BackupMenuState{};
  EnableMenuItem(menu, IDM_UNDO_LAST_APPLY, MF_BYCOMMAND | (state.undo ? MF_ENABLED : MF_GRAYED));
  EnableMenuItem(menu, IDM_OPEN_BACKUP_FOLDER,
                 MF_BYCOMMAND | (state.openFolder ? MF_ENABLED : MF_GRAYED));
  // Which of two instruments of one serial number the window has open: a line not to be chosen.
  DeleteMenu(menu, IDM_OPENED_INSTRUMENT, MF_BYCOMMAND);
  if (!state.opened.empty()) {
    AppendMenuW(menu, MF_STRING | MF_GRAYED, IDM_OPENED_INSTRUMENT, FromUtf8(state.opened).c_str());
  }
}

// Font, button and picture for the display's pixel density; the window's own size is set by
// the caller.
void MainWindow::LayOut(UINT dpi) {
  HFONT font = CreateFontW(-Scaled(kFontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, FromAnsi(kFontFamily).c_str());
  SendMessageW(button_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (font_ != nullptr) DeleteObject(font_);
  font_ = font;

  HIMAGELIST glyph = MakeGlyphList(application_.Instance(), dpi);
  const int margin = Scaled(kGlyphMargin, dpi);
  BUTTON_IMAGELIST picture{glyph, {margin, 0, 0, 0}, BUTTON_IMAGELIST_ALIGN_LEFT};
  SendMessageW(button_, BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&picture));
  if (glyph_ != nullptr) ImageList_Destroy(glyph_);
  glyph_ = glyph;

  MoveWindow(button_, Scaled(kButtonLeft, dpi), Scaled(kButtonTop, dpi), Scaled(kButtonWidth, dpi),
             Scaled(kButtonHeight, dpi), TRUE);
}

void MainWindow::ShowCentred() {
  RECT outer;
  GetWindowRect(window_, &outer);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  SetWindowPos(window_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
  application_.ShowTaskBarEntry(true);
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
}

HWND MainWindow::BoxOwner() const {
  // Boxes raised while the window is still hidden stand on their own.
  return window_ != nullptr && IsWindowVisible(window_) != FALSE ? window_ : nullptr;
}

// The form ignores clicks while one of its handlers runs and holds a close back until the
// handler returns; it then asks for the window to go (RemoveWindow).
void MainWindow::Click() {
  if (form_ != nullptr) form_->OnApplyClick();
}

void MainWindow::RequestClose() {
  if (form_ != nullptr) {
    form_->OnClose();
  } else if (window_ != nullptr) {
    DestroyWindow(window_);
  }
}

LRESULT MainWindow::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // A click, or Enter while the button has the focus (the dialog manager sends IDOK).
      if ((LOWORD(wParam) == IDC_APPLY && HIWORD(wParam) == BN_CLICKED) ||
          (LOWORD(wParam) == IDOK && GetFocus() == button_)) {
        Click();
      }
      return 0;
    case WM_SETFOCUS:
      if (IsWindowEnabled(button_) != FALSE) SetFocus(button_);
      return 0;
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
          // The program minimises as a whole, to its task-bar entry.
          ShowWindow(application_.Handle(), SW_MINIMIZE);
          return 0;
        case IDM_UNDO_LAST_APPLY:
          if (form_ != nullptr) form_->OnUndoClick();
          return 0;
        case IDM_OPEN_BACKUP_FOLDER:
          if (form_ != nullptr) form_->OnOpenBackupFolderClick();
          return 0;
        default:
          break;
      }
      break;
    case WM_INITMENUPOPUP:
      if (HIWORD(lParam) != 0)
        UpdateBackupMenuItems(FromInteger<HMENU>(static_cast<LONG_PTR>(wParam)));
      break;
    case WM_DPICHANGED: {
      const auto* suggested = FromInteger<const RECT*>(lParam);
      LayOut(HIWORD(wParam));
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      window_ = nullptr;
      button_ = nullptr;
      application_.SetMainWindow(nullptr);
      application_.ShowTaskBarEntry(false);
      if (running_) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// ---- FormHost ---------------------------------------------------------------------------------

void MainWindow::ShowPlainMessage(const std::string& text) {
  ShowPlainBox(application_.Instance(), BoxOwner(), application_.Title(), FromAnsi(text));
}

void MainWindow::ShowErrorBox(const std::string& text) {
  ShowStopBox(BoxOwner(), application_.Title(), FromAnsi(text));
}

void MainWindow::SetApplyEnabled(bool enabled) {
  if (button_ == nullptr) return;
  if (!enabled && GetFocus() == button_) SetFocus(window_);
  EnableWindow(button_, enabled ? TRUE : FALSE);
}

void MainWindow::RemoveWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

void MainWindow::PostQuit() {
  quitRequested_ = true;
  if (running_) PostQuitMessage(0);
}

bool MainWindow::AskYesNo(const std::string& text) {
  // The system's box with Yes and No; No is the default button, so that Enter changes nothing.
  const UINT foreground = BoxOwner() == nullptr ? MB_SETFOREGROUND : 0;
  return MessageBoxW(BoxOwner(), FromAnsi(text).c_str(), application_.Title().c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | foreground) == IDYES;
}

bool MainWindow::OpenFolder(const std::string& path) {
  // ShellExecute answers a number above 32 when it started the file manager.
  const HINSTANCE started =
      ShellExecuteW(window_, L"open", FromAnsi(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(started) > 32;
}

}  // namespace win32ui
