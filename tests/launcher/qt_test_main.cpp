// The launcher's tests run inside one QApplication: the unit program on Qt's
// offscreen platform, so widgets can be built, shown and sent events without
// a display; the window program on the X server xvfb-run gives it.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", ZELMORVANT_QT_PLATFORM);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
