// The main window's stored layout, in pixels at the resolution it was drawn for, and how it
// follows the screen's resolution.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace zoqt {

// The layout was drawn at 120 pixels per inch.
inline constexpr int kDesignPixelsPerInch = 120;

// Outer size of the window, frame included.
inline constexpr QSize kDesignOuterSize{317, 91};
// The standard resizable frame at the design resolution (a 4-pixel border and a 25-pixel
// caption bar). The window manager draws the real frame; this only turns the stored outer size
// into the client area Qt lays out.
inline constexpr QMargins kDesignFrame{4, 29, 4, 4};
// The Apply button's place and size in the client area.
inline constexpr QRect kDesignButtonRect{8, 16, 289, 25};
// The caption font: Arial, 8 points (13 pixels at the design resolution).
inline constexpr const char* kFontFamily = "Arial";
inline constexpr int kFontPointSize = 8;
// The button's picture: two square images side by side.
inline constexpr int kGlyphImageCount = 2;

// A design length on a screen of the given logical resolution, rounded to the nearest pixel.
int ScaleFromDesign(int designPixels, double logicalDpi);
QSize ScaleFromDesign(QSize designSize, double logicalDpi);
QRect ScaleFromDesign(QRect designRect, double logicalDpi);

// The client area of the window at the given resolution.
QSize ClientSizeFor(double logicalDpi);

}  // namespace zoqt
