#include "launcher/launcher.h"

// Placeholder until the settings window lands.
namespace zelmorvant::launcher {

void showSettings(int) {}
void rebuildSettings() {}
int settingsPageShown() { return -1; }
void closeSettings() {}
void enableSettingsWindow(bool) {}

}  // namespace zelmorvant::launcher
