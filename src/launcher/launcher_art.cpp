// The launcher's two pictures: the logo of the idle screen and the window
// symbol. Both are drawn here at start-up (our own artwork: the handheld in
// the colours of the emulator window's icon and the name); PNG files of the
// same size in "assets" beside the executable replace them.

#include "launcher/launcher_art.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/launcher_context.h"

namespace zelmorvant::launcher {

namespace {

constexpr QSize kLogoSize(2172, 724);
constexpr QSize kSymbolSize(256, 256);

// The emulator window's icon colours.
const QColor kBody(0x2E, 0x3B, 0x47);
const QColor kScreen(0x7F, 0xD6, 0xF0);
const QColor kPad(0x9A, 0xA8, 0xB4);
const QColor kButton(0xD9, 0x4A, 0x4A);

struct Images {
    QImage logo;
    QImage symbol;
};

Images& images() {
    static Images loaded;
    return loaded;
}

QImage blank(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The handheld seen from the front, body in `body` (landscape, about 5:3):
// a rounded body with an edge light, the lit 3:2 screen in a dark bezel,
// the D-pad on the left and two buttons on the right.
void drawHandheld(QPainter& painter, const QRectF& body) {
    const double u = body.height() / 100.0;  // one hundredth of the body's height

    QLinearGradient shell(body.topLeft(), body.bottomLeft());
    shell.setColorAt(0.0, kBody.lighter(135));
    shell.setColorAt(1.0, kBody.darker(125));
    painter.setPen(QPen(kBody.lighter(175), 2.2 * u));
    painter.setBrush(shell);
    painter.drawRoundedRect(body, 24 * u, 24 * u);

    const double screenHeight = 56 * u;
    const QRectF screen(body.center().x() - screenHeight * 0.75, body.top() + 18 * u, screenHeight * 1.5, screenHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x10, 0x17, 0x1E));
    painter.drawRoundedRect(screen.adjusted(-6 * u, -6 * u, 6 * u, 6 * u), 7 * u, 7 * u);
    QRadialGradient glow(screen.center(), screen.width() * 0.75);
    glow.setColorAt(0.0, kScreen.lighter(125));
    glow.setColorAt(1.0, kScreen.darker(150));
    painter.setBrush(glow);
    painter.drawRoundedRect(screen, 3 * u, 3 * u);
    // A play mark and a sheen across the screen: something is showing.
    QPainterPath play;
    const QPointF c = screen.center();
    play.moveTo(c.x() - 9 * u, c.y() - 12 * u);
    play.lineTo(c.x() + 13 * u, c.y());
    play.lineTo(c.x() - 9 * u, c.y() + 12 * u);
    play.closeSubpath();
    painter.setBrush(QColor(255, 255, 255, 170));
    painter.drawPath(play);
    QPainterPath sheen;
    sheen.moveTo(screen.left(), screen.top());
    sheen.lineTo(screen.left() + screen.width() * 0.45, screen.top());
    sheen.lineTo(screen.left() + screen.width() * 0.22, screen.bottom());
    sheen.lineTo(screen.left(), screen.bottom());
    sheen.closeSubpath();
    painter.setBrush(QColor(255, 255, 255, 28));
    painter.drawPath(sheen.intersected([&] {
        QPainterPath clip;
        clip.addRoundedRect(screen, 3 * u, 3 * u);
        return clip;
    }()));

    // D-pad: two crossed bars.
    const QPointF pad(body.left() + (screen.left() - body.left()) / 2, body.center().y() + 2 * u);
    const double arm = 13 * u;
    const double thick = 8.5 * u;
    painter.setBrush(kPad);
    painter.drawRoundedRect(QRectF(pad.x() - arm, pad.y() - thick / 2, 2 * arm, thick), 2 * u, 2 * u);
    painter.drawRoundedRect(QRectF(pad.x() - thick / 2, pad.y() - arm, thick, 2 * arm), 2 * u, 2 * u);

    // Two buttons, the upper one further right.
    const double right = screen.right() + (body.right() - screen.right()) / 2;
    const double radius = 7 * u;
    for (const QPointF& centre :
         {QPointF(right + 6 * u, body.center().y() - 8 * u), QPointF(right - 6 * u, body.center().y() + 10 * u)}) {
        QRadialGradient shine(centre - QPointF(radius / 3, radius / 3), radius * 1.3);
        shine.setColorAt(0.0, kButton.lighter(140));
        shine.setColorAt(1.0, kButton.darker(120));
        painter.setBrush(shine);
        painter.drawEllipse(centre, radius, radius);
    }

    // Start and select below the screen.
    painter.setBrush(kBody.lighter(190));
    const double slotY = screen.bottom() + 12 * u;
    painter.drawRoundedRect(QRectF(c.x() - 15 * u, slotY, 11 * u, 3.5 * u), 1.7 * u, 1.7 * u);
    painter.drawRoundedRect(QRectF(c.x() + 4 * u, slotY, 11 * u, 3.5 * u), 1.7 * u, 1.7 * u);
}

// The largest bold font whose rendering of word fits the box.
QFont fittingFont(const QString& word, const QSizeF& box) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    font.setLetterSpacing(QFont::PercentageSpacing, 96);
    int size = static_cast<int>(box.height());
    for (; size > 8; size -= 4) {
        font.setPixelSize(size);
        const QFontMetricsF metrics(font);
        if (metrics.horizontalAdvance(word) <= box.width() && metrics.capHeight() <= box.height() * 0.72) break;
    }
    font.setPixelSize(size);
    return font;
}

QImage loadAsset(const std::filesystem::path& executable, const char* name, QSize size) {
    std::error_code error;
    const std::filesystem::path file = executable.parent_path() / "assets" / name;
    if (executable.empty() || !std::filesystem::is_regular_file(file, error)) return {};
    QImage image(fromPath(file));
    if (image.isNull() || image.size() != size) return {};
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

QImage drawLogo() {
    QImage image = blank(kLogoSize);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    const QRectF body(70, 187, 580, 350);
    // A soft shadow under the handheld.
    QRadialGradient shadow(QPointF(body.center().x(), body.bottom() + 30), body.width() * 0.55);
    shadow.setColorAt(0.0, QColor(0, 0, 0, 110));
    shadow.setColorAt(1.0, QColor(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(QPointF(body.center().x(), body.bottom() + 30), body.width() * 0.55, 40);
    drawHandheld(painter, body);

    const QString word = QStringLiteral("Zelmorvant");
    const QRectF textBox(760, 150, 2172 - 760 - 60, 330);
    const QFont font = fittingFont(word, textBox.size());
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double baseline = 362 + metrics.capHeight() / 2;
    QPainterPath letters;
    letters.addText(QPointF(textBox.left(), baseline), font, word);
    QLinearGradient fill(0, baseline - metrics.capHeight(), 0, baseline);
    fill.setColorAt(0.0, QColor(0xF4, 0xFA, 0xFF));
    fill.setColorAt(1.0, kScreen);
    painter.setBrush(fill);
    painter.drawPath(letters);

    // An underline in the screen's and the buttons' colours.
    const double lineY = baseline + 56;
    const double width = metrics.horizontalAdvance(word);
    painter.setBrush(kScreen.darker(115));
    painter.drawRoundedRect(QRectF(textBox.left() + 6, lineY, width * 0.78, 14), 7, 7);
    painter.setBrush(kButton);
    painter.drawRoundedRect(QRectF(textBox.left() + 6 + width * 0.78 + 24, lineY, width * 0.22 - 30, 14), 7, 7);
    return image;
}

QImage drawSymbol(int size) {
    QImage image = blank(QSize(size, size));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn, not scaled down from 256 pixels: small icons stay sharp.
    painter.scale(size / double(kSymbolSize.width()), size / double(kSymbolSize.height()));
    drawHandheld(painter, QRectF(10, 54, 236, 148));
    return image;
}

void loadImages(const std::filesystem::path& executable) {
    Images& loaded = images();
    loaded.logo = loadAsset(executable, "zelmorvant-logo.png", kLogoSize);
    if (loaded.logo.isNull()) loaded.logo = drawLogo();
    loaded.symbol = loadAsset(executable, "zelmorvant-symbol.png", kSymbolSize);
    if (loaded.symbol.isNull()) loaded.symbol = drawSymbol(kSymbolSize.width());
}

void releaseImages() { images() = Images{}; }

const QImage& logoImage() { return images().logo; }

QRect logoRect(int clientWidth, int clientHeight, const QSize& imageSize) {
    if (imageSize.isEmpty() || clientWidth <= 0 || clientHeight <= 0) return {};
    const double aspect = static_cast<double>(imageSize.width()) / imageSize.height();
    double width = std::min(960.0, 0.84 * clientWidth);
    double height = width / aspect;
    if (height > 0.6 * clientHeight) {
        height = 0.6 * clientHeight;
        width = height * aspect;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int left = (clientWidth - w) / 2;
    const int top = std::max(0, (clientHeight - h) / 2 - 28);
    return {left, top, w, h};
}
const QImage& symbolImage() { return images().symbol; }

}  // namespace zelmorvant::launcher
