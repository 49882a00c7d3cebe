#include "launcher/launcher.h"

// Placeholder until the storage window lands.
namespace zelmorvant::launcher {

std::filesystem::path musicStoragePath() { return folder / "mp3-storage.img"; }
bool isMp3Rom(const std::filesystem::path&) { return false; }
bool createMusicStorage(QWidget*) { return false; }
void importMusic(QWidget*) {}
void musicError(QWidget*, const std::exception&) {}
void openMusicStorage() {}

}  // namespace zelmorvant::launcher
