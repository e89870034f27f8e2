// The main window's stored layout, in pixels at the resolution it was drawn for, and how it
// follows the screen's resolution.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

#include "window/form_layout.h"

namespace zoqt {

// The stored layout (form_layout.h, shared with the Windows program) in Qt's types.
inline constexpr int kDesignPixelsPerInch = form_layout::kDesignDpi;
// Outer size of the window, frame included.
inline constexpr QSize kDesignOuterSize{form_layout::kWindowWidth, form_layout::kWindowHeight};
// The standard resizable frame at the design resolution (a 4-pixel border and a 25-pixel
// caption bar). The window manager draws the real frame; this only turns the stored outer size
// into the client area Qt lays out.
inline constexpr QMargins kDesignFrame{4, 29, 4, 4};
// The Apply button's place and size in the client area.
inline constexpr QRect kDesignButtonRect{form_layout::kButtonLeft, form_layout::kButtonTop,
                                         form_layout::kButtonWidth, form_layout::kButtonHeight};

// A design length on a screen of the given logical resolution, rounded to the nearest pixel.
int ScaleFromDesign(int designPixels, double logicalDpi);
QSize ScaleFromDesign(QSize designSize, double logicalDpi);
QRect ScaleFromDesign(QRect designRect, double logicalDpi);

// The client area of the window at the given resolution.
QSize ClientSizeFor(double logicalDpi);

}  // namespace zoqt
