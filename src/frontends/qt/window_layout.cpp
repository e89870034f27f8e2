/*
 * Turns design pixels into screen pixels; sizes, rectangles and the client area all go through the
 * single-length overload, sharing its rounding and fallback.
 */
#include "window_layout.h"

#include <cmath>

namespace zoqt {

int ScaleFromDesign(int designPixels, double logicalDpi) {
  // Written as a negation so that NaN is caught too, along with zero and negatives.
  if (!(logicalDpi > 0.0)) {
    return designPixels;  // a screen that reports no resolution gets the design size
  }
  return static_cast<int>(std::lround(designPixels * logicalDpi / kDesignPixelsPerInch));
}

QSize ScaleFromDesign(QSize designSize, double logicalDpi) {
  return {ScaleFromDesign(designSize.width(), logicalDpi),
          ScaleFromDesign(designSize.height(), logicalDpi)};
}

QRect ScaleFromDesign(QRect designRect, double logicalDpi) {
  return {ScaleFromDesign(designRect.x(), logicalDpi), ScaleFromDesign(designRect.y(), logicalDpi),
          ScaleFromDesign(designRect.width(), logicalDpi),
          ScaleFromDesign(designRect.height(), logicalDpi)};
}

QSize ClientSizeFor(double logicalDpi) {
  // Frame and outer size are both design pixels, so 8 comes off the width and 33 off the height
  // before scaling.
  const QSize designClient = kDesignOuterSize.shrunkBy(kDesignFrame);
  return ScaleFromDesign(designClient, logicalDpi);
}

}  // namespace zoqt
