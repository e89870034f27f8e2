/*
 * Cuts single images out of a side-by-side bitmap, clears their background colour and pairs two of
 * them as one icon. A bitmap that fails to load stays null through each step and ends as a null
 * icon.
 */
#include "artwork.h"

#include <QPixmap>
#include <QRgb>

#include "window/form_layout.h"

namespace zoqt {

QImage GlyphImage(const QImage& bitmap, int index, int count) {
  if (bitmap.isNull() || count <= 0 || index < 0 || index >= count) {
    return {};
  }
  // Whole division: 33 columns for 2 images give 16 each, and the last column is dropped.
  const int width = bitmap.width() / count;
  if (width <= 0) {
    return {};
  }
  // The transparent colour is that of the whole bitmap's bottom-left pixel, for every image.
  const QRgb transparent = bitmap.pixel(0, bitmap.height() - 1) & RGB_MASK;
  // ARGB32 gives each pixel an alpha value and lets the loop read a scan line as QRgb.
  QImage image =
      bitmap.copy(index * width, 0, width, bitmap.height()).convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((line[x] & RGB_MASK) == transparent) {
        line[x] = qRgba(0, 0, 0, 0);
      }
    }
  }
  return image;
}

QIcon GlyphIcon(const QImage& bitmap) {
  if (bitmap.isNull()) {
    return {};
  }
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(GlyphImage(bitmap, 0, form_layout::kGlyphImageCount)),
                 QIcon::Normal);
  // Without its own Disabled image, Qt would derive one from the Normal image.
  icon.addPixmap(QPixmap::fromImage(GlyphImage(bitmap, 1, form_layout::kGlyphImageCount)),
                 QIcon::Disabled);
  return icon;
}

QImage LoadGlyphBitmap() { return QImage(QString::fromLatin1(kGlyphResource)); }

QIcon ButtonGlyph() { return GlyphIcon(LoadGlyphBitmap()); }

QIcon ProgramIcon() { return QIcon(QString::fromLatin1(kProgramIconResource)); }

}  // namespace zoqt
