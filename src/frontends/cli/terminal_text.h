// Text for a terminal: what the program prints for people may hold bytes it did not make (an
// instrument's serial number and description, its sign-on reply, a backup file's fields), and a
// control character among them would be carried out by the terminal (move the cursor, clear the
// screen, retitle the window, start a fake line). The JSON output escapes them by itself.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// How the terminal takes bytes above 0x7F.
enum class TerminalEncoding {
  kUtf8,  // POSIX terminals: only well-formed UTF-8 is a character
  kAnsi,  // a Windows console: every byte is a character of the code page
};

// The terminal's encoding on this system.
TerminalEncoding SystemTerminalEncoding();

// The text with every control character written out: bytes 0x00 to 0x1F and 0x7F as "\xNN"; in
// UTF-8, a byte that is not part of a well-formed character as "\xNN", and the C1 controls
// (U+0080 to U+009F) and the characters that reorder text (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) as "\uNNNN". With keepNewlines, '\n' stays (a line break the program
// itself put there). Everything else, backslashes included, is kept as it is.
std::string TerminalText(std::string_view text,
                         TerminalEncoding encoding = SystemTerminalEncoding(),
                         bool keepNewlines = false);

}  // namespace cli
