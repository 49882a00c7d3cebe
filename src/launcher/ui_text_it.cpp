#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

// Placeholder until the translation lands: the English texts.
const UiTextTable kUiTextItalian = kUiTextEnglish;

}  // namespace zelmorvant::launcher
