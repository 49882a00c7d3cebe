/*
 * Turns the launcher's settings into the emulator child's arguments, either as a vector for the
 * process start or as one line for the log. Both forms come from the same piece list built by
 * buildPieces, so they name the same options in the same order. Only pieces marked as paths get
 * double quotes in the line form.
 */
#include "session/emulator_command_line.h"

#include <initializer_list>

namespace zelmorvant {
namespace {

constexpr const char* kCartLanguageWords[] = {"auto", "ask", "en", "de", "es", "it", "nl", "fr", "tr", "keep"};

// A path argument: quoted in the one-line form.
struct Piece {
    std::string text;
    bool path = false;
};

std::vector<Piece> buildPieces(const EmulatorLaunchSettings& s) {
    std::vector<Piece> pieces;
    auto add = [&pieces](std::initializer_list<const char*> words) {
        for (const char* word : words) pieces.push_back({word, false});
    };
    pieces.push_back({s.executablePath, true});
    pieces.push_back({s.romPath, true});
    add({"--gui", "--scale"});
    // The stored scale 0..2 becomes the window factor 2..4; for example, 1 gives "--scale 3".
    pieces.push_back({std::to_string(s.scale + 2), false});
    add({"--parent-hwnd"});
    pieces.push_back({std::to_string(s.parentWindow), false});
    if (s.mp3Cartridge) {
        add({"--usb-storage"});
        pieces.push_back({s.storagePath, true});
    }
    add({"--window-mode", s.windowMode == 0 ? "skin" : "plain"});
    if (s.audioEnabled) add({"--sound"});
    if (s.fpsLog) add({"--profile"});
    if (s.debugLog) add({"--debug"});
    // Timing 0, or any value outside 1..5, adds no option, so the child's own default applies. The
    // same holds for decoder 0 or values outside 1..4 below.
    switch (s.timing) {
        case 1: add({"--preset", "off"}); break;
        case 2: add({"--timing", "auto"}); break;
        case 3: add({"--cpu-steps-per-tick", "2"}); break;
        case 4: add({"--cpu-steps-per-tick", "4"}); break;
        case 5: add({"--cpu-steps-per-tick", "8"}); break;
        default: break;
    }
    switch (s.decoder) {
        case 1: add({"--display-format", "rgb444", "--display-stride", "480"}); break;
        case 2: add({"--display-format", "rgb444"}); break;
        case 3: add({"--display-format", "rgb565"}); break;
        case 4: add({"--display-format", "lcd"}); break;
        default: break;
    }
    if (s.nvram) {
        add({"--nvram"});
        pieces.push_back({s.nvramPath, true});
    }
    // Values outside 0..9 fall back to "keep" instead of indexing past the ten-word table.
    const bool known = s.cartLanguage >= 0 && s.cartLanguage < 10;
    add({"--cart-language", known ? kCartLanguageWords[s.cartLanguage] : "keep"});
    return pieces;
}

}  // namespace

std::vector<std::string> buildEmulatorArguments(const EmulatorLaunchSettings& settings) {
    std::vector<std::string> args;
    // Each call builds a fresh piece list, so moving the text out of it affects nothing else.
    for (auto& piece : buildPieces(settings)) args.push_back(std::move(piece.text));
    return args;
}

std::string buildEmulatorCommandLine(const EmulatorLaunchSettings& settings) {
    std::string line;
    for (const auto& piece : buildPieces(settings)) {
        if (!line.empty()) line += ' ';
        line += piece.path ? '"' + piece.text + '"' : piece.text;
    }
    return line;
}

}  // namespace zelmorvant
