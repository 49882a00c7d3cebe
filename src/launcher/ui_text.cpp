/*
 * Maps a language index and a text key to a UTF-8 string from the per-language tables, and holds
 * smaller word tables for the binding buttons. Two fallbacks apply: the main table and both
 * file-dialog filters turn an out-of-range language into row 6, while the word tables turn it into
 * row 0. The filters are derived from key 40's NUL-separated parts on first use and kept in
 * function-local statics, so the pointers handed out stay valid for the program's life.
 * openRomFilterQt builds on uiFilterQt's output, so its first call also builds that table.
 */
#include "launcher/ui_text.h"

#include <string>

namespace zelmorvant::launcher {

// Entry order is the language index. kLanguageNames and every word table below must keep the same
// row order.
const std::array<const UiTextTable*, kLanguageCount> kUiText = {
    &kUiTextEnglish, &kUiTextGerman, &kUiTextSpanish, &kUiTextItalian, &kUiTextDutch, &kUiTextFrench, &kUiTextTurkish,
};

const std::array<const char*, kLanguageCount> kLanguageNames = {
    "English (Default)", "Deutsch", "Español", "Italiano", "Nederlands", "Français", "Türkçe",
};

namespace {

using Words4 = std::array<const char*, 4>;

// Rows follow the language order of kUiText; columns follow the direction index.
const std::array<Words4, kLanguageCount> kDirectionNames = {{
    {"Up", "Down", "Left", "Right"},
    {"Oben", "Unten", "Links", "Rechts"},
    {"Arriba", "Abajo", "Izq.", "Der."},
    {"Su", "Giù", "Sinistra", "Destra"},
    {"Omhoog", "Omlaag", "Links", "Rechts"},
    {"Haut", "Bas", "Gauche", "Droite"},
    {"Yukarı", "Aşağı", "Sol", "Sağ"},
}};

const std::array<Words4, kLanguageCount> kHatNames = {{
    {"D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"},
    {"D-Pad oben", "D-Pad unten", "D-Pad links", "D-Pad rechts"},
    {"D-Pad arriba", "D-Pad abajo", "D-Pad izq.", "D-Pad der."},
    {"D-Pad su", "D-Pad giù", "D-Pad sinistra", "D-Pad destra"},
    {"D-Pad omhoog", "D-Pad omlaag", "D-Pad links", "D-Pad rechts"},
    {"D-Pad haut", "D-Pad bas", "D-Pad gauche", "D-Pad droite"},
    {"D-Pad yukarı", "D-Pad aşağı", "D-Pad sol", "D-Pad sağ"},
}};

// The trailing blank lets a caller put the number straight after the word, as in "Button "
// followed by "3".
const std::array<const char*, kLanguageCount> kButtonWords = {"Button ", "Taste ",  "Botón ", "Tasto ",
                                                              "Knop ",   "Bouton ", "Tuş "};
const std::array<const char*, kLanguageCount> kAxisWords = {"Axis ", "Achse ", "Eje ",  "Asse ",
                                                            "As ",   "Axe ",   "Eksen "};
const std::array<const char*, kLanguageCount> kUnboundWords = {
    "Unbound", "Nicht belegt", "Sin asignar", "Non assegnato", "Niet toegewezen", "Non attribué", "Atanmamış"};
const std::array<const char*, kLanguageCount> kKeyWords = {"Key ",   "Taste ",  "Tecla ", "Tasto ",
                                                           "Toets ", "Touche ", "Tuş "};

// The open dialog's second entry, which also shows the project's own NAND
// cartridges (the demo and the test programs) that key 40's patterns hide.
const std::array<const char*, kLanguageCount> kCartridgeImageWords = {
    "All cartridge images",        "Alle Modulabbilder",    "Todas las imágenes de cartucho",
    "Tutte le immagini cartuccia", "Alle cartridge-images", "Toutes les images de cartouche",
    "Tüm kartuş görüntüleri"};

// Any direction outside 0..3 falls back to 0 instead of indexing past the four-entry row.
int clampDirection(int direction) { return direction < 0 || direction > 3 ? 0 : direction; }

// The Qt forms of key 40, built once per language from its NUL-separated parts.
std::array<std::string, kLanguageCount> buildQtFilters() {
    std::array<std::string, kLanguageCount> filters;
    for (int language = 0; language < kLanguageCount; ++language) {
        // One literal holds every part. The walk below relies on each part's own NUL and on an
        // empty part after the last pair.
        const char* part = (*kUiText[language])[kTextOpenFilter];
        std::string result;
        // Pairs of (name, patterns) until an empty part. The name already
        // shows its patterns in parentheses; Qt reads the patterns from
        // there, separated by blanks instead of semicolons.
        while (*part != '\0') {
            std::string name = part;
            // Steps past the name and its NUL to reach the patterns part.
            part += name.size() + 1;
            std::string patterns = part;
            part += patterns.size() + 1;
            const auto open = name.rfind('(');
            // For example, a name "ROM files (*.bin;*.rom)" with patterns "*.bin;*.rom" loses
            // everything from its last '(' and its trailing blanks. The semicolons then become
            // blanks, giving "ROM files (*.bin *.rom)".
            if (open != std::string::npos) name.erase(open);
            while (!name.empty() && name.back() == ' ') name.pop_back();
            for (char& c : patterns) {
                if (c == ';') c = ' ';
            }
            if (!result.empty()) result += ";;";
            result += name + " (" + patterns + ")";
            // Ends after a pair whose following part is empty. The while test would catch the same
            // end at the top of the next pass.
            if (*part == '\0') break;
        }
        filters[language] = result;
    }
    return filters;
}

// Key 40's ROM entry first, so the dialog opens as before; then every
// cartridge image the program loads, then all files. Key 40's "*.*" is the
// Windows way to say all files: here it would hide files without a dot.
std::array<std::string, kLanguageCount> buildOpenRomFilters() {
    std::array<std::string, kLanguageCount> filters;
    for (int language = 0; language < kLanguageCount; ++language) {
        // Starts from the converted key-40 filter, so the ROM name and its patterns read the same
        // in both dialogs.
        const std::string table = uiFilterQt(language);
        const auto split = table.find(";;");
        const std::string romEntry = table.substr(0, split);
        std::string allName = table.substr(split + 2);  // key 40 always has both entries
        const auto open = allName.rfind(" (");
        if (open != std::string::npos) allName.erase(open);
        const auto patternsOpen = romEntry.rfind('(');
        // Takes the text between the entry's last '(' and its final character, which is expected
        // to be ')'. For example, "ROM files (*.bin *.rom)" gives "*.bin *.rom".
        const std::string romPatterns = romEntry.substr(patternsOpen + 1, romEntry.size() - patternsOpen - 2);
        // Continuing the example: "ROM files (*.bin *.rom);;All cartridge images (*.bin *.rom
        // *.nand);;All files (*)".
        filters[language] =
            romEntry + ";;" + kCartridgeImageWords[language] + " (" + romPatterns + " *.nand);;" + allName + " (*)";
    }
    return filters;
}

}  // namespace

int clampTextLanguage(int language) { return language >= 0 && language < kLanguageCount ? language : 6; }
int clampWordLanguage(int language) { return language >= 0 && language < kLanguageCount ? language : 0; }

const char* uiText(int language, int key) {
    // An out-of-range key yields an empty string instead of reading past the table.
    if (key < 0 || key >= kUiTextCount) return "";
    return (*kUiText[clampTextLanguage(language)])[key];
}

const char* uiFilterQt(int language) {
    // Built once, on the first call; C++ makes that first initialization thread-safe. The array is
    // never changed afterwards, so the c_str pointer stays valid.
    static const std::array<std::string, kLanguageCount> filters = buildQtFilters();
    return filters[clampTextLanguage(language)].c_str();
}

const char* openRomFilterQt(int language) {
    // The builder calls uiFilterQt, so the first call here also builds that table if it does not
    // exist yet.
    static const std::array<std::string, kLanguageCount> filters = buildOpenRomFilters();
    return filters[clampTextLanguage(language)].c_str();
}

// Language and direction are clamped separately. For example, language 9 with direction 5 gives
// "Up".
const char* directionName(int language, int direction) {
    return kDirectionNames[clampWordLanguage(language)][clampDirection(direction)];
}
const char* hatName(int language, int direction) {
    return kHatNames[clampWordLanguage(language)][clampDirection(direction)];
}
const char* buttonWord(int language) { return kButtonWords[clampWordLanguage(language)]; }
const char* axisWord(int language) { return kAxisWords[clampWordLanguage(language)]; }
const char* unboundWord(int language) { return kUnboundWords[clampWordLanguage(language)]; }
const char* keyWord(int language) { return kKeyWords[clampWordLanguage(language)]; }

}  // namespace zelmorvant::launcher
