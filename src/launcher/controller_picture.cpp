/*
 * Paints a schematic gamepad with QPainter and lights each part from a win::InputState snapshot.
 * shapeRect() holds the fixed geometry of every part, padPartLit() maps each part to a button
 * index, a stick, a hat binding or a trigger, and the draw helpers pick the pen, fill and label
 * colour from that lit state. drawController() paints everything in a fixed order: the device
 * name, then the body and D-pad hub, which never light, then the shoulders, hat arms and small
 * buttons, then the sticks with their moving dots, the face-button labels, the trigger labels and
 * a connection status line. padPartRect() gives the area a part's outline can touch.
 */
#include "launcher/controller_picture.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstdlib>

#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

namespace {

// The pad's geometry inside the picture area (x 210..835, y 110..314): the
// body in the middle, the shoulders on top, the left stick and D-pad on the
// left half, the face buttons and right stick on the right half.
constexpr QPointF kLeftStickCentre{432, 190};
// Coordinates are in picture pixels. All stick, hat and face shapes are derived from these centres
// and radii.
constexpr QPointF kRightStickCentre{562, 242};
constexpr qreal kStickRadius = 24;
constexpr qreal kStickDotRadius = 9;
constexpr QPointF kHatCentre{482, 242};
constexpr qreal kHatHalfWidth = 8;
// Distance from the hat centre to an arm tip. Each arm is 25 - 8 = 17 long and starts at the hub
// edge. HatUp spans y 217..234 at x 474..490, and the 16 x 16 hub sits below it from y 234 to 250.
constexpr qreal kHatReach = 25;
constexpr QPointF kFaceCentre{612, 192};
// Each face button's centre lies 26 from kFaceCentre: A below, B right, X left, Y above. A is
// centred at (612, 218) in the rectangle (601.5, 207.5, 21, 21).
constexpr qreal kFaceOffset = 26;
constexpr qreal kFaceRadius = 10.5;

// Outlines are drawn inside these rectangles; the pen may spill over by
// half its width.
QRectF shapeRect(PadPart part) {
    const auto circle = [](QPointF centre, qreal radius) {
        return QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    };
    // The arm length leaves out the half of the hub that lies between the centre and the arm.
    const qreal armLength = kHatReach - kHatHalfWidth;
    switch (part) {
        case PadPart::LeftShoulder: return {395, 130, 95, 16};
        case PadPart::RightShoulder: return {554, 130, 95, 16};
        case PadPart::FaceA: return circle(kFaceCentre + QPointF(0, kFaceOffset), kFaceRadius);
        case PadPart::FaceB: return circle(kFaceCentre + QPointF(kFaceOffset, 0), kFaceRadius);
        case PadPart::FaceX: return circle(kFaceCentre - QPointF(kFaceOffset, 0), kFaceRadius);
        case PadPart::FaceY: return circle(kFaceCentre - QPointF(0, kFaceOffset), kFaceRadius);
        case PadPart::LeftStick: return circle(kLeftStickCentre, kStickRadius);
        case PadPart::RightStick: return circle(kRightStickCentre, kStickRadius);
        case PadPart::HatUp:
            return {kHatCentre.x() - kHatHalfWidth, kHatCentre.y() - kHatReach, 2 * kHatHalfWidth, armLength};
        case PadPart::HatDown:
            return {kHatCentre.x() - kHatHalfWidth, kHatCentre.y() + kHatHalfWidth, 2 * kHatHalfWidth, armLength};
        case PadPart::HatLeft:
            return {kHatCentre.x() - kHatReach, kHatCentre.y() - kHatHalfWidth, armLength, 2 * kHatHalfWidth};
        case PadPart::HatRight:
            return {kHatCentre.x() + kHatHalfWidth, kHatCentre.y() - kHatHalfWidth, armLength, 2 * kHatHalfWidth};
        case PadPart::Back: return {486, 180, 22, 11};
        case PadPart::Start: return {536, 180, 22, 11};
        case PadPart::LeftTriggerLabel: return {300, 127, 88, 20};
        case PadPart::RightTriggerLabel: return {656, 127, 88, 20};
    }
    // Reached only for a value outside the listed parts, which gets an empty rectangle.
    return {};
}

// A stick lights when its click button is down or either of its two axes, firstAxis for x and
// firstAxis + 1 for y, passes the threshold in magnitude.
bool stickLit(const win::InputState& state, int button, int firstAxis) {
    return state.buttons[button] != 0 || std::abs(state.axes[firstAxis]) > kStickLitThreshold ||
           std::abs(state.axes[firstAxis + 1]) > kStickLitThreshold;
}

QPen outlinePen(bool lit) {
    QPen pen(QColor::fromRgba(lit ? kLitColour : kIdleColour), lit ? kLitPen : kIdlePen);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Idle parts are left hollow, so only their outline shows.
QBrush fillBrush(bool lit) { return lit ? QBrush(QColor::fromRgba(kLitFill)) : QBrush(Qt::NoBrush); }

// The body: a rounded bar with a grip hanging down at each end.
QPainterPath bodyPath() {
    QPainterPath bar;
    // The bar spans x 380..664 and y 148..258. The grips are centred 40 inside each end at y 250
    // and reach down to y 288. Uniting the three shapes makes one outline, so the overlaps draw no
    // inner lines.
    bar.addRoundedRect(QRectF(380, 148, 284, 110), 44, 44);
    QPainterPath leftGrip;
    leftGrip.addEllipse(QPointF(420, 250), 48, 38);
    QPainterPath rightGrip;
    rightGrip.addEllipse(QPointF(624, 250), 48, 38);
    return bar.united(leftGrip).united(rightGrip);
}

void drawPart(QPainter& painter, PadPart part, const win::InputState& state) {
    const bool lit = padPartLit(part, state);
    painter.setPen(outlinePen(lit));
    painter.setBrush(fillBrush(lit));
    const QRectF rect = shapeRect(part);
    switch (part) {
        case PadPart::LeftShoulder:
        case PadPart::RightShoulder:
        case PadPart::Back:
        // A corner radius of half the height makes a pill: the 16-high shoulders get radius 8.
        case PadPart::Start: painter.drawRoundedRect(rect, rect.height() / 2, rect.height() / 2); break;
        case PadPart::HatUp:
        case PadPart::HatDown:
        case PadPart::HatLeft:
        // The hat arms get small fixed corners instead of a pill shape.
        case PadPart::HatRight: painter.drawRoundedRect(rect, 3, 3); break;
        default: painter.drawEllipse(rect); break;
    }
}

void drawStick(QPainter& painter, PadPart part, const win::InputState& state, int firstAxis) {
    drawPart(painter, part, state);
    // The inner dot follows the stick across the outer ring.
    const QRectF ring = shapeRect(part);
    // The travel is 24 - 9 - 3 = 12. A full axis value moves the dot about 12 pixels, so it stays
    // 3 pixels inside the ring.
    const qreal travel = kStickRadius - kStickDotRadius - 3;
    const QPointF centre =
        ring.center() + QPointF(state.axes[firstAxis] / 32768.0 * travel, state.axes[firstAxis + 1] / 32768.0 * travel);
    const bool lit = padPartLit(part, state);
    painter.setPen(outlinePen(lit));
    painter.setBrush(lit ? QBrush(QColor::fromRgba(kLitColour)) : QBrush(QColor::fromRgba(kIdleColour)));
    painter.drawEllipse(centre, kStickDotRadius, kStickDotRadius);
}

void drawFaceButton(QPainter& painter, PadPart part, const win::InputState& state, const QString& label) {
    drawPart(painter, part, state);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(12);
    painter.setFont(font);
    // The label turns white on the lit fill and keeps the idle colour otherwise.
    painter.setPen(padPartLit(part, state) ? QColor(Qt::white) : QColor::fromRgba(kIdleColour));
    painter.drawText(shapeRect(part), Qt::AlignCenter, label);
}

void drawTriggerLabel(QPainter& painter, PadPart part, const win::InputState& state, const QString& label,
                      Qt::Alignment alignment) {
    const bool lit = padPartLit(part, state);
    QFont font = painter.font();
    // The label is bold only while lit, so the highlight shows without an outline.
    font.setBold(lit);
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(lit ? kLitColour : kIdleColour));
    // The caller's horizontal alignment places the left label flush right and the right label
    // flush left, so each sits next to its shoulder: the left label ends at x 388, before the
    // shoulder starting at x 395.
    painter.drawText(shapeRect(part), alignment | Qt::AlignVCenter, label);
}

}  // namespace

QRectF padPartRect(PadPart part) {
    // The rectangle grows by half the lit pen width plus half a pixel, to cover the stroke and its
    // antialiased edge.
    const qreal spill = kLitPen / 2 + 0.5;
    return shapeRect(part).adjusted(-spill, -spill, spill, spill);
}

bool padPartLit(PadPart part, const win::InputState& state) {
    switch (part) {
        // Buttons 4 and 5 are the shoulders, 0 to 3 are A/B/X/Y, 6 and 7 are Back and Start, and 8
        // and 9 are the stick clicks.
        case PadPart::LeftShoulder: return state.buttons[4] != 0;
        case PadPart::RightShoulder: return state.buttons[5] != 0;
        case PadPart::FaceA: return state.buttons[0] != 0;
        case PadPart::FaceB: return state.buttons[1] != 0;
        case PadPart::FaceX: return state.buttons[2] != 0;
        case PadPart::FaceY: return state.buttons[3] != 0;
        case PadPart::LeftStick: return stickLit(state, 8, 0);
        case PadPart::RightStick: return stickLit(state, 9, 2);
        case PadPart::HatUp: return win::bindingActive(state, win::kHatUp);
        case PadPart::HatDown: return win::bindingActive(state, win::kHatDown);
        case PadPart::HatLeft: return win::bindingActive(state, win::kHatLeft);
        case PadPart::HatRight: return win::bindingActive(state, win::kHatRight);
        case PadPart::Back: return state.buttons[6] != 0;
        case PadPart::Start: return state.buttons[7] != 0;
        // Triggers light only above win::kAxisThreshold, so a slight touch stays dark.
        case PadPart::LeftTriggerLabel: return state.triggers[0] > win::kAxisThreshold;
        case PadPart::RightTriggerLabel: return state.triggers[1] > win::kAxisThreshold;
    }
    return false;
}

QString controllerDisplayName(const win::InputManager& input, const std::string& selectedId, int language) {
    // An empty id and an id with no matching device both show the generic name.
    if (selectedId.empty()) return QStringLiteral("Controller");
    if (selectedId == win::kKeyboardDeviceId) return QString::fromUtf8(uiText(language, kTextKeyboardOnly));
    const win::InputDevice* device = input.find(selectedId);
    if (device == nullptr) return QStringLiteral("Controller");
    if (device->isStadia) return QStringLiteral("Google Stadia Controller");
    return QString::fromStdString(device->displayName);
}

void drawController(QPainter& painter, const win::InputState& state, int preset, const QString& deviceName, bool live,
                    int language) {
    // save() and restore() keep the fonts, pens and render hints set here from leaking to the
    // caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    QFont nameFont(QStringLiteral("Segoe UI"));
    nameFont.setPixelSize(14);
    nameFont.setBold(true);
    painter.setFont(nameFont);
    painter.setPen(QColor(32, 44, 60));
    painter.drawText(kControllerNameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, deviceName);

    painter.setPen(outlinePen(false));
    painter.setBrush(Qt::NoBrush);
    // The body and hub use the idle pen with no brush, so they never change with input.
    painter.drawPath(bodyPath());
    // The D-pad's hub, which never lights.
    painter.drawRect(
        QRectF(kHatCentre.x() - kHatHalfWidth, kHatCentre.y() - kHatHalfWidth, 2 * kHatHalfWidth, 2 * kHatHalfWidth));

    // The outlined parts are drawn first. The stick dots and face labels come after, so they lie
    // on top.
    for (PadPart part : {PadPart::LeftShoulder, PadPart::RightShoulder, PadPart::HatUp, PadPart::HatDown,
                         PadPart::HatLeft, PadPart::HatRight, PadPart::Back, PadPart::Start}) {
        drawPart(painter, part, state);
    }
    drawStick(painter, PadPart::LeftStick, state, 0);
    drawStick(painter, PadPart::RightStick, state, 2);

    // Preset 1 replaces the letter labels with symbol labels, while the same button indices are
    // still read.
    const bool playStation = preset == 1;
    drawFaceButton(painter, PadPart::FaceA, state, playStation ? QStringLiteral("\u2715") : QStringLiteral("A"));
    drawFaceButton(painter, PadPart::FaceB, state, playStation ? QStringLiteral("\u25CB") : QStringLiteral("B"));
    drawFaceButton(painter, PadPart::FaceX, state, playStation ? QStringLiteral("\u25A1") : QStringLiteral("X"));
    drawFaceButton(painter, PadPart::FaceY, state, playStation ? QStringLiteral("\u25B3") : QStringLiteral("Y"));

    drawTriggerLabel(painter, PadPart::LeftTriggerLabel, state, QStringLiteral("L / L2"), Qt::AlignRight);
    drawTriggerLabel(painter, PadPart::RightTriggerLabel, state, QStringLiteral("R / R2"), Qt::AlignLeft);

    QFont statusFont(QStringLiteral("Segoe UI"));
    statusFont.setPixelSize(12);
    painter.setFont(statusFont);
    painter.setPen(QColor(70, 84, 102));
    // live chooses between the connected and missing texts in the selected language.
    painter.drawText(kControllerStatusRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromUtf8(uiText(language, live ? kTextDeviceConnected : kTextDeviceMissing)));
    painter.restore();
}

}  // namespace zelmorvant::launcher
