#include "launcher/launcher.h"

// Placeholder until the main window lands.
namespace zelmorvant::launcher {

int run(int, char**) { return 1; }
void browseRom(QWidget*, bool) {}
void launchRom(const std::filesystem::path&) {}
void stop() {}
void saveSettings() {}
void refreshMainMenuBar() {}
void setIdleTitle() {}
void toggleMainFullscreen() {}
void sendMediaPulseToChild(std::uint32_t, std::uint32_t) {}
void syncCompatibilityControls() {}
void pullCompatibilityControls() {}
bool childRunning() { return false; }
void setStatusText(const QString&) {}

}  // namespace zelmorvant::launcher
