// Build helper: writes the program icon that is built into the executable as a 32x32 PNG, for
// the desktop entry. Usage: zoqt_icon_png <output.png>
#include <iostream>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QString>

#include "artwork.h"

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: zoqt_icon_png <output.png>\n";
    return 2;
  }
  QImageReader reader(QString::fromLatin1(zoqt::kProgramIconResource));
  // An icon file may hold several sizes; take the 32x32 one, else the first.
  QImage chosen;
  do {
    const QImage image = reader.read();
    if (image.isNull()) {
      break;
    }
    if (chosen.isNull() || image.size() == QSize(32, 32)) {
      chosen = image;
    }
  } while (reader.jumpToNextImage());
  if (chosen.isNull()) {
    std::cerr << "zoqt_icon_png: cannot read the program icon: "
              << reader.errorString().toLocal8Bit().constData() << "\n";
    return 1;
  }
  if (!chosen.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::cerr << "zoqt_icon_png: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
