#pragma once

// The launcher's texts in seven languages: kUiText[language][key], UTF-8.
// Languages in order: 0 English, 1 German, 2 Spanish, 3 Italian, 4 Dutch,
// 5 French, 6 Turkish. Each language's 108 texts live in their own file
// (ui_text_<code>.cpp) so a translator can review one table at a time.

#include <array>

namespace zelmorvant::launcher {

inline constexpr int kLanguageCount = 7;
inline constexpr int kUiTextCount = 108;

// The texts' keys, in table order. Runs of keys that the code walks as a
// range (pages, menu entries, a combo box's items) stay consecutive.
enum TextKey : int {
    kTextPageFolders = 0,
    kTextPageControls = 1,
    kTextPageSound = 2,
    kTextPageVideo = 3,
    kTextPageTiming = 4,
    kTextPageHelp = 5,
    kTextMenuFile = 6,
    kTextMenuPlayback = 7,
    kTextMenuSettings = 8,
    kTextLoadRom = 9,
    kTextRestartGame = 10,
    kTextStopGame = 11,
    kTextExit = 12,
    kTextPlayPause = 13,
    kTextEpisodeMenu = 14,
    kTextPrevious = 15,
    kTextNext = 16,
    kTextSeekBackward = 17,
    kTextSeekForward = 18,
    kTextCartLanguage = 19,
    kTextCartLanguageAuto = 20,
    kTextCartLanguageAsk = 21,
    kTextCartLanguageEnglish = 22,
    kTextCartLanguageGerman = 23,
    kTextCartLanguageSpanish = 24,
    kTextCartLanguageItalian = 25,
    kTextCartLanguageDutch = 26,
    kTextCartLanguageFrench = 27,
    kTextCartLanguageTurkish = 28,
    kTextCartLanguageKeep = 29,
    kTextMainTitle = 30,
    kTextSettingsTitle = 31,
    kTextLogoHint = 32,
    kTextClose = 33,
    kTextSavedLocally = 34,
    kTextSaveFailed = 35,
    kTextInvalidRom = 36,
    kTextLogFailed = 37,
    kTextSpawnFailed = 38,
    kTextChooseRomFolder = 39,
    kTextOpenFilter = 40,
    kTextUiLanguage = 41,
    kTextRomFolder = 42,
    kTextDefaultFolder = 43,
    kTextBrowse = 44,
    kTextSelectedRom = 45,
    kTextNoRomSelected = 46,
    kTextChooseRomFile = 47,
    kTextStartGame = 48,
    kTextStopGameButton = 49,
    kTextNvramHeading = 50,
    kTextNvramCheck = 51,
    kTextDropTip = 52,
    kTextSelectController = 53,
    kTextKeyboardOnly = 54,
    kTextSavedControllerMissing = 55,
    kTextRefreshDevices = 56,
    kTextPreset = 57,
    kTextPresetStadia = 58,
    kTextPresetPlayStation = 59,
    kTextPresetCustom = 60,
    kTextBindingHeader = 61,
    kTextBindingHint = 62,
    kTextCaptureController = 63,
    kTextCaptureKeyboard = 64,
    kTextDeviceConnected = 65,
    kTextDeviceMissing = 66,
    kTextSoundHeading = 67,
    kTextAudioEnabled = 68,
    kTextVolume = 69,
    kTextSoundNote = 70,
    kTextDisplayMode = 71,
    kTextWindowModeSkin = 72,
    kTextWindowModeFullscreen = 73,
    kTextWindowModeStandard = 74,
    kTextAspectRatio = 75,
    kTextAspectOriginal = 76,
    kTextAspect4x3 = 77,
    kTextAspectStretch = 78,
    kTextIntegerScaling = 79,
    kTextSmoothScaling = 80,
    kTextStandaloneScale = 81,
    kTextScale2 = 82,
    kTextScale3 = 83,
    kTextScale4 = 84,
    kTextDisplayDecoder = 85,
    kTextDecoderAutomatic = 86,
    kTextDecoderRgb444Wide = 87,
    kTextDecoderRgb444Packed = 88,
    kTextDecoderRgb565 = 89,
    kTextDecoderRegisters = 90,
    kTextTimingHeading = 91,
    kTextTimingAutomatic = 92,
    kTextTimingStandard = 93,
    kTextTimingRegisterClocks = 94,
    kTextTimingDouble = 95,
    kTextTimingQuadruple = 96,
    kTextTimingEightfold = 97,
    kTextFpsLog = 98,
    kTextDebugLog = 99,
    kTextTimingNote = 100,
    kTextHelpHeading = 101,
    kTextHelpText = 102,
    kTextMenuState = 103,
    kTextStateSlot = 104,  // "%1" is the slot number
    kTextStateEmpty = 105,
    kTextSaveState = 106,
    kTextLoadState = 107,
};
static_assert(kTextLoadState + 1 == kUiTextCount);

using UiTextTable = std::array<const char*, kUiTextCount>;

extern const UiTextTable kUiTextEnglish;
extern const UiTextTable kUiTextGerman;
extern const UiTextTable kUiTextSpanish;
extern const UiTextTable kUiTextItalian;
extern const UiTextTable kUiTextDutch;
extern const UiTextTable kUiTextFrench;
extern const UiTextTable kUiTextTurkish;

extern const std::array<const UiTextTable*, kLanguageCount> kUiText;

// The language list, each name in its own language.
extern const std::array<const char*, kLanguageCount> kLanguageNames;

// The main table: 0..6 as they are, anything else Turkish (row 6).
int clampTextLanguage(int language);
// The small word tables below: 0..6 as they are, anything else English.
int clampWordLanguage(int language);

// Text `key` (0..107) in language (clamped as the main table clamps).
const char* uiText(int language, int key);

// kTextOpenFilter (key 40) is the open dialog's filter: four NUL-separated
// parts (name, patterns, name, patterns). As a Qt file-dialog filter:
// "name1;;name2", each name carrying its patterns in parentheses.
const char* uiFilterQt(int language);

// The filter the Open dialog shows: key 40's ROM entry, then all cartridge
// images (its patterns and *.nand), then all files ("*"), in that order.
// Clamped as the main table clamps.
const char* openRomFilterQt(int language);

// The binding buttons' words (clamped as the word tables clamp).
const char* directionName(int language, int direction);  // 0 up, 1 down, 2 left, 3 right
const char* hatName(int language, int direction);
const char* buttonWord(int language);   // "Button " with its blank
const char* axisWord(int language);     // "Axis "
const char* unboundWord(int language);  // "Unbound"
const char* keyWord(int language);      // "Key "

}  // namespace zelmorvant::launcher
