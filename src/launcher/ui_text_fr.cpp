#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

// Placeholder until the translation lands: the English texts.
const UiTextTable kUiTextFrench = kUiTextEnglish;

}  // namespace zelmorvant::launcher
