#pragma once

// The launcher's texts in seven languages: kUiText[language][key], UTF-8.
// Languages in order: 0 English, 1 German, 2 Spanish, 3 Italian, 4 Dutch,
// 5 French, 6 Turkish. Each language's 103 texts live in their own file
// (ui_text_<code>.cpp) so a translator can review one table at a time.

#include <array>

namespace zelmorvant::launcher {

inline constexpr int kLanguageCount = 7;
inline constexpr int kUiTextCount = 103;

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

// Text `key` (0..102) in language (clamped as the main table clamps).
const char* uiText(int language, int key);

// Key 40 is the open dialog's filter: four NUL-separated parts (name,
// patterns, name, patterns). As a Qt file-dialog filter: "name1;;name2",
// each name carrying its patterns in parentheses.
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
