// Routes the core's error dialogs to a front end's or a test's handler, or to the platform.
#include "platform.h"

namespace plat {
namespace {
char decimalSeparatorOverride = '\0';
ErrorDialogHandler errorDialogHandler = nullptr;
}  // namespace

ErrorDialogHandler SetErrorDialogHandler(ErrorDialogHandler handler) {
  ErrorDialogHandler previous = errorDialogHandler;
  errorDialogHandler = handler;
  return previous;
}

void ShowErrorDialog(const std::string& title, const std::string& text) {
  if (errorDialogHandler != nullptr) {
    errorDialogHandler(title, text);
  } else {
    NativeErrorDialog(title, text);
  }
}

void SetDecimalSeparatorOverride(char separator) { decimalSeparatorOverride = separator; }

namespace detail {
char DecimalSeparatorOverride() { return decimalSeparatorOverride; }
}  // namespace detail

}  // namespace plat
