#include "message_boxes.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "resource.h"
#include "win_system.h"

namespace win32ui {
namespace {

// The box's font and, in dialog units, its starting size, margins and OK button.
constexpr WORD kFontPoints = 8;
constexpr std::wstring_view kFontName = L"MS Shell Dlg";
constexpr short kStartWidth = 120;
constexpr short kStartHeight = 60;
constexpr LONG kMargin = 8;
constexpr LONG kBoxButtonWidth = 50;
constexpr LONG kBoxButtonHeight = 14;

void AppendText(std::vector<WORD>& words, std::wstring_view text) {
  for (const wchar_t character : text) {
    words.push_back(static_cast<WORD>(character));
  }
  words.push_back(0);
}

// A dialog template with no controls: the box makes its text and button itself, so that it
// can size them to the text.
std::vector<WORD> PlainBoxTemplate(const std::wstring& caption) {
  std::vector<WORD> words(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
  auto* dialog = reinterpret_cast<DLGTEMPLATE*>(words.data());
  dialog->style = DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  dialog->cx = kStartWidth;  // replaced once the text is measured
  dialog->cy = kStartHeight;
  words.push_back(0);  // no menu
  words.push_back(0);  // the standard dialog class
  AppendText(words, caption);
  words.push_back(kFontPoints);
  AppendText(words, kFontName);
  return words;
}

int Width(const RECT& rect) { return rect.right - rect.left; }
int Height(const RECT& rect) { return rect.bottom - rect.top; }

HWND AddControl(HWND box, const wchar_t* windowClass, const wchar_t* text, DWORD style, int id) {
  HWND control = CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                                 box, FromInteger<HMENU>(id), nullptr, nullptr);
  SendMessageW(control, WM_SETFONT, SendMessageW(box, WM_GETFONT, 0, 0), FALSE);
  return control;
}

void LayOutPlainBox(HWND box, const std::wstring& text) {
  HWND label = AddControl(box, L"STATIC", text.c_str(), SS_LEFT | SS_NOPREFIX, IDC_PLAIN_TEXT);
  HWND okButton = AddControl(box, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK);

  // Margins and the button in dialog units, so that they follow the font and the display.
  RECT units{kMargin, kMargin, kBoxButtonWidth, kBoxButtonHeight};
  MapDialogRect(box, &units);
  const int marginX = units.left;
  const int marginY = units.top;
  const int buttonWidth = units.right;
  const int buttonHeight = units.bottom;

  // The text wraps at half the screen's width, as the static control will wrap it.
  RECT textRect{0, 0, std::max(GetSystemMetrics(SM_CXSCREEN) / 2, buttonWidth), 0};
  HDC context = GetDC(box);
  HGDIOBJ oldFont =
      SelectObject(context, FromInteger<HGDIOBJ>(SendMessageW(box, WM_GETFONT, 0, 0)));
  DrawTextW(context, text.c_str(), -1, &textRect,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS | DT_LEFT);
  SelectObject(context, oldFont);
  ReleaseDC(box, context);
  const int textWidth = Width(textRect) + 1;
  const int textHeight = Height(textRect);

  const int clientWidth = std::max(textWidth, buttonWidth) + 2 * marginX;
  const int clientHeight = marginY + textHeight + marginY + buttonHeight + marginY;
  MoveWindow(label, marginX, marginY, textWidth, textHeight, FALSE);
  MoveWindow(okButton, (clientWidth - buttonWidth) / 2, 2 * marginY + textHeight, buttonWidth,
             buttonHeight, FALSE);

  RECT outer;
  RECT client;
  GetWindowRect(box, &outer);
  GetClientRect(box, &client);
  const int width = clientWidth + Width(outer) - Width(client);
  const int height = clientHeight + Height(outer) - Height(client);
  SetWindowPos(box, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(box, DM_SETDEFID, IDOK, 0);
  SetFocus(okButton);
  if (GetWindow(box, GW_OWNER) == nullptr) {
    SetForegroundWindow(box);  // raised before any window of the program is shown
  }
}

INT_PTR CALLBACK PlainBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      LayOutPlainBox(box, *FromInteger<const std::wstring*>(lParam));
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(box, LOWORD(wParam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void ShowPlainBox(HINSTANCE instance, HWND owner, const std::wstring& caption,
                  const std::wstring& text) {
  const std::vector<WORD> dialog = PlainBoxTemplate(caption);
  const INT_PTR result =
      DialogBoxIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE*>(dialog.data()), owner,
                              PlainBoxProc, reinterpret_cast<LPARAM>(&text));
  if (result == -1) {
    MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK);  // never lose the message
  }
}

void ShowStopBox(HWND owner, const std::wstring& caption, const std::wstring& text) {
  // Raised before any window of the program is shown, it comes to the front by itself.
  const UINT foreground = owner == nullptr ? MB_SETFOREGROUND : 0;
  MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONSTOP | foreground);
}

}  // namespace win32ui
