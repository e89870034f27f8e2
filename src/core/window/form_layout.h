// The main window's stored layout, as it was drawn at 120 pixels per inch. Both front ends scale
// these numbers to the screen they run on.
#pragma once

namespace form_layout {

// The resolution the layout was drawn at.
inline constexpr int kDesignDpi = 120;

// The window's outer size, frame included.
inline constexpr int kWindowWidth = 317;
inline constexpr int kWindowHeight = 91;

// The Apply button's place and size in the window's client area.
inline constexpr int kButtonLeft = 8;
inline constexpr int kButtonTop = 16;
inline constexpr int kButtonWidth = 289;
inline constexpr int kButtonHeight = 25;

// The button's font: Arial, 8 points, which is 13 pixels high at the design resolution.
inline constexpr const char* kFontFamily = "Arial";
inline constexpr int kFontPoints = 8;
inline constexpr int kFontHeight = 13;
static_assert(kFontHeight == kFontPoints * kDesignDpi / 72);

// The button's picture: two square images side by side (enabled, disabled), drawn this far from
// the button's left edge.
inline constexpr int kGlyphImageCount = 2;
inline constexpr int kGlyphMargin = 4;

}  // namespace form_layout
