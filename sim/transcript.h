// The transcript: one line per D2XX call, appended to a text file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zosim {

// Upper-case hex, two digits a byte, no spaces.
std::string Hex(const uint8_t* data, std::size_t size);
// A name in double quotes; '"', '\' and bytes outside 0x20..0x7E are written as \xNN.
std::string Quoted(std::string_view bytes);
// Appends line + LF to the file; opened and closed per line. An empty path writes nothing.
void AppendTranscriptLine(const std::string& path, const std::string& line);

}  // namespace zosim
