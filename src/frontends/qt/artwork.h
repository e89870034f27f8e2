// The program's pictures: the Apply button's glyph and the program icon, both built into the
// executable as resources.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace zoqt {

inline constexpr const char* kGlyphResource = ":/zoconfig/glyph.bmp";
inline constexpr const char* kProgramIconResource = ":/zoconfig/zoconfig.ico";

// One image of a glyph bitmap that holds `count` equal images side by side: image `index`
// (0 = first), with every pixel of the colour of the bitmap's bottom-left pixel made
// transparent. A null image when the bitmap is null or the index is out of range.
QImage GlyphImage(const QImage& bitmap, int index, int count);

// The button icon: the first image for the Normal mode, the second for the Disabled mode.
// A null icon when the bitmap is null.
QIcon GlyphIcon(const QImage& bitmap);

// The glyph and the program icon from the executable's resources (null when missing).
QImage LoadGlyphBitmap();
QIcon ButtonGlyph();
QIcon ProgramIcon();

}  // namespace zoqt
