#include "launcher/launcher_context.h"

#include <QByteArray>
#include <QString>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <system_error>

namespace zelmorvant::launcher {

bool installedLayout(const std::filesystem::path& programFolder) {
    std::error_code error;
    return programFolder.filename() == "bin" &&
           std::filesystem::is_regular_file(
               programFolder.parent_path() / "share" / "applications" / (std::string(ZELMORVANT_APP_ID) + ".desktop"),
               error);
}

std::filesystem::path sessionsFolderFor(const std::filesystem::path& executablePath) {
    const std::filesystem::path beside = executablePath.parent_path();
    // A build tree or a portable copy keeps its sessions beside the program;
    // an installed program keeps them with the user's data: its folder is
    // read-only, or is a shared bin folder that root could still write to.
    if (!beside.empty() && !installedLayout(beside) && ::access(beside.c_str(), W_OK) == 0) return beside / "sessions";
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (dataHome != nullptr && *dataHome != '\0') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".local" / "share";
    }
    return base / "Zelmorvant" / "sessions";
}

QString LauncherContext::text(TextKey key) const { return QString::fromUtf8(uiText(settings.language, key)); }

std::filesystem::path toPath(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QString fromPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace zelmorvant::launcher
