/*
 * Builds the host services the session uses as three callbacks: one makes a Display from the given
 * setup, one makes a new Audio object, and one loads the frontend settings and copies the
 * cartridge language, interface language and rewind size into the summary.
 */
#include "host/sdl_host.h"

#include "host/audio.h"
#include "host/display.h"
#include "host/frontend_settings.h"

namespace zelmorvant {

HostServices makeSdlHostServices() {
    HostServices services;
    services.makeDisplay = [](const DisplaySetup& setup) -> std::unique_ptr<SessionDisplay> {
        return std::make_unique<Display>(setup);
    };
    services.makeAudio = []() -> std::unique_ptr<SessionAudio> { return std::make_unique<Audio>(); };
    services.loadSettings = [](HostSettingsSummary& summary) {
        win::FrontendSettings settings;
        settings.load();
        summary.cartLanguage = settings.cartLanguage;
        summary.uiLanguage = settings.language;
        summary.rewindMegabytes = settings.rewindMegabytes;
        // Returns true without looking at what load() did.
        return true;
    };
    return services;
}

}  // namespace zelmorvant
