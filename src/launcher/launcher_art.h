#pragma once

// The launcher's two pictures: the logo of the idle screen and the window
// symbol, drawn here or read from PNG files of the same names in "assets"
// beside the executable.

#include <QImage>
#include <QRect>
#include <QSize>

#include <filesystem>

namespace zelmorvant::launcher {

QImage drawLogo();  // 2172 x 724
// The window symbol, size x size pixels (256 for the window; the installed
// icons at the theme's sizes).
QImage drawSymbol(int size = 256);
// The pictures in use: loaded once at start-up (executable names the
// program whose assets folder may replace them), released at the end.
const QImage& logoImage();
const QImage& symbolImage();
void loadImages(const std::filesystem::path& executable);
void releaseImages();

// Where the logo goes in a client area of the given size.
QRect logoRect(int clientWidth, int clientHeight, const QSize& imageSize);

}  // namespace zelmorvant::launcher
