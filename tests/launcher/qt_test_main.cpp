// The launcher's tests run inside one QApplication: the unit program on Qt's
// offscreen platform, so widgets can be built, shown and sent events without
// a display; the window program on the X server xvfb-run gives it.

#include <QApplication>

#include <gtest/gtest.h>

// Sanitizer builds: Qt's X11 platform keeps D-Bus connections until the
// process ends, as SDL keeps its video subsystem; they are the libraries',
// not leaks of ours. Weak, so the emulator window's own list wins when that
// object is linked in.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libSDL2-2.0.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", ZELMORVANT_QT_PLATFORM);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
