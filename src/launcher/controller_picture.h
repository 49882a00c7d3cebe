#pragma once

// The live game-pad picture of the settings window's Controls page: a vector
// drawing whose parts light up while the matching input is held, with the
// device name above it and the connection state below.

#include <QColor>
#include <QRect>
#include <QRectF>
#include <QString>

#include "host/input_manager.h"

class QPainter;

namespace zelmorvant::launcher {

// The picture's area in the settings window.
inline constexpr QRect kControllerArea{210, 110, 625, 204};  // (210, 110) to (835, 314)
inline constexpr QRect kControllerNameRect{210, 103, 620, 20};
inline constexpr QRect kControllerStatusRect{210, 293, 620, 19};

// Lit parts: outline and fill colours and pen width; idle parts' outline.
inline constexpr QRgb kLitColour = 0xFF10BCD4;
inline constexpr QRgb kLitFill = 0xFA10BCD4;
inline constexpr qreal kLitPen = 3.2;
inline constexpr QRgb kIdleColour = 0xD2405268;
inline constexpr qreal kIdlePen = 2.2;

// A stick lights up beyond this deflection (a little past the binding
// threshold, so a worn stick resting off centre stays dark).
inline constexpr int kStickLitThreshold = 14000;

// The parts that light up, each with the rectangle it is drawn in.
enum class PadPart {
    LeftShoulder,   // button 4
    RightShoulder,  // button 5
    FaceA,          // button 0, bottom
    FaceB,          // button 1, right
    FaceX,          // button 2, left
    FaceY,          // button 3, top
    LeftStick,      // button 8 or axes 0/1
    RightStick,     // button 9 or axes 2/3
    HatUp,
    HatDown,
    HatLeft,
    HatRight,
    Back,               // button 6
    Start,              // button 7
    LeftTriggerLabel,   // "L / L2", trigger 0
    RightTriggerLabel,  // "R / R2", trigger 1
};
inline constexpr int kPadPartCount = 16;

// Where each part is drawn (its outline's bounding box, pen included).
QRectF padPartRect(PadPart part);
// Whether the part is lit in state.
bool padPartLit(PadPart part, const win::InputState& state);

// The device name shown above the picture for the selected input id: "Google
// Stadia Controller" for a Stadia pad, the keyboard's localized name, the
// pad's display name, or "Controller" when nothing is selected. Words in the
// UI language `language`.
QString controllerDisplayName(const win::InputManager& input, const std::string& selectedId, int language);

// Draws the picture with its device name above and the state text
// (kTextDeviceConnected when live, else kTextDeviceMissing, in `language`)
// below, in the settings window's coordinates. preset 1 labels the face
// buttons with the PlayStation symbols.
void drawController(QPainter& painter, const win::InputState& state, int preset, const QString& deviceName, bool live,
                    int language);

}  // namespace zelmorvant::launcher
