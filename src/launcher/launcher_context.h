#pragma once

// What the launcher knows, owned in one place: the settings, the input
// devices, the emulator child, the folders it works with and the cartridge it
// runs. The windows get it by reference; none of them keeps a copy.

#include <QString>

#include <filesystem>

#include "host/frontend_settings.h"
#include "host/input_manager.h"
#include "launcher/child_process.h"
#include "launcher/ui_text.h"

namespace zelmorvant::launcher {

struct LauncherContext {
    LauncherContext() = default;
    LauncherContext(const LauncherContext&) = delete;
    LauncherContext& operator=(const LauncherContext&) = delete;

    win::FrontendSettings settings;
    win::InputManager input;
    ChildProcess process;
    // The running program (the child is the same executable). Tests may
    // point it at a stand-in.
    std::filesystem::path executable;
    // The sessions folder: the child's working directory, session.log, the
    // NVRAM files and the music image.
    std::filesystem::path folder;
    // The cartridge of the current or last child (empty until the first launch).
    std::filesystem::path activeRomPath;

    // Text `key` in the current UI language (settings.language).
    QString text(TextKey key) const;
    // A child is running (started and not yet seen to exit).
    bool childRunning() const { return process.running(); }
    // The MP3 cartridge's music image, in the sessions folder.
    std::filesystem::path musicStoragePath() const { return folder / "mp3-storage.img"; }
};

// The executable's directory + "/sessions" when that directory is writable
// and not an installed program's, otherwise $XDG_DATA_HOME/Zelmorvant/sessions
// (default ~/.local/share/Zelmorvant/sessions). Not created here.
std::filesystem::path sessionsFolderFor(const std::filesystem::path& executablePath);
// The folder is the bin folder of an installed tree: our desktop entry is in
// the share/applications folder beside it.
bool installedLayout(const std::filesystem::path& programFolder);

// Paths between Qt and the file system (UTF-8 on both sides).
std::filesystem::path toPath(const QString& text);
QString fromPath(const std::filesystem::path& path);

}  // namespace zelmorvant::launcher
