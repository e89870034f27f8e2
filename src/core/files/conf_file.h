// The configuration file: its name, where it lives (the program's folder), the first line's
// reading and decoding, and the four flags the decoded text gives. Shared by every front end and
// by the core's operations; it knows no window.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kConfFileName = "Tolvane.conf";

// The four flags of the configuration file.
struct ConfFlags {
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
  bool flag4 = false;
};

// Reads the configuration file's first line and decodes it (base64). The line ends at the first
// carriage return, at a Ctrl-Z or at the end of the file; it is read and decoded a chunk at a
// time, never held whole. Raises EInOutError when the file cannot be opened or read.
std::string DecodeConfFile(const std::string& path);
// The flags as the decoded text gives them: 'Y' at positions 13 to 16 (counted from 1).
ConfFlags ConfFlagsOf(std::string_view decoded);
// What keeps the decoded text from being a configuration, for a program that asks before it
// writes: too short for the four flags, or a flag byte that is neither 'Y' nor 'N' (an empty file,
// a web page saved under the name, another file given, lower-case letters). "" for a text that
// gives the four flags. ConfFlagsOf reads any text; the window takes what it gives.
std::string ConfProblem(std::string_view decoded);

// The folder part of a path, up to and including its last separator; always ends in one. The
// configuration file is looked for in the executable's folder.
std::string ExeFolderOf(std::string_view exePath, char separator);
