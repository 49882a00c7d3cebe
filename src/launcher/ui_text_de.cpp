#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

// Placeholder until the translation lands: the English texts.
const UiTextTable kUiTextGerman = kUiTextEnglish;

}  // namespace zelmorvant::launcher
