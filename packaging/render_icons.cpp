// Writes the launcher's window symbol as the desktop icon, one PNG per size
// of the hicolor theme: <folder>/<n>x<n>/apps/<name>.png. The symbol is
// drawn at each size by the launcher's own code, so the icon in the menu is
// the picture the launcher shows in its title bar.
//
//   render_icons <folder> <name> <size>...

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdlib>
#include <iostream>
#include <string>

#include "launcher/launcher_art.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: render_icons <folder> <name> <size>...\n";
        return 2;
    }
    // Shapes and gradients into a QImage need no application object and no
    // screen: the symbol has no text, and a build machine may have no display.
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 8 || size > 1024) {
            std::cerr << "render_icons: bad size " << argv[i] << '\n';
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
        const QImage image = zelmorvant::launcher::drawSymbol(size).convertToFormat(QImage::Format_ARGB32);
        if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
            std::cerr << "render_icons: cannot write " << file.toStdString() << '\n';
            return 1;
        }
    }
    return 0;
}
