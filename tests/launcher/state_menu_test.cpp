// The launcher's State menu on Qt's offscreen platform: the ten slots of the
// running cartridge read from state files the real writer made, each with
// its date and thumbnail, read again each time the menu opens; its entries
// enabled only while a game runs (load only for a slot with a file); and
// what choosing one posts to the display.
//
// The child is a stand-in script that sleeps; the display is the embedding
// hooks' fake window.

// The machine headers before Qt's: its keyword macros must not meet them.
#include "session/machine.h"
#include "session/machine_state.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/embedded_display.h"
#include "launcher/launcher.h"
#include "launcher/launcher_test_support.h"
#include "launcher/main_window.h"
#include "launcher/state_slots.h"
#include "launcher/ui_text.h"

namespace zelmorvant::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::SettingsFileScope;
using testing::writeFile;

constexpr std::uint64_t kFakeDisplay = 0x5150;

ImageIdentity identityOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    ImageIdentity identity;
    EXPECT_TRUE(identifyImageStream(in, identity)) << file;
    return identity;
}

// A state as the session writes it, of a machine whose SDRAM holds a pattern
// seeded by `seed`, so that every state's thumbnail is a picture of its own.
StateHeader writeState(const fs::path& path, const ImageIdentity& cartridge, std::uint32_t seed) {
    auto machine = std::make_unique<Machine>();
    std::uint8_t* ram = machine->bus.sdram();
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < Bus::kSdramSize; ++i) {
        x = x * 1664525u + 1013904223u;
        ram[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::string error;
    EXPECT_TRUE(saveMachineStateFile(path, *machine, RunLoop::Position{}, cartridge, error)) << error;
    StateHeader header;
    EXPECT_TRUE(readStateHeader(path, header, error)) << error;
    return header;
}

// The picture as the RGB565 pixels it came from (the 16-bit form converts
// back without loss).
std::vector<std::uint16_t> rgb565Of(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGB16);
    std::vector<std::uint16_t> pixels;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const std::uint16_t*>(image.constScanLine(y));
        pixels.insert(pixels.end(), line, line + image.width());
    }
    return pixels;
}

class StateMenu : public ::testing::Test {
protected:
    void SetUp() override {
        settingsScope_ = std::make_unique<SettingsFileScope>(scratch_.path() / "windows.ini");
        fs::create_directories(scratch_.path() / "bin");
        context_.executable = scratch_.path() / "bin" / "fake-zelmorvant";
        writeFile(context_.executable, "#!/bin/sh\nexec sleep 60\n");
        fs::permissions(context_.executable, fs::perms::owner_all);
        context_.folder = scratch_.path() / "sessions";
        displayHooks().find = [](std::uint64_t embed) { return embed != 0 ? kFakeDisplay : 0; };
        displayHooks().post = [this](std::uint64_t target, const win::WindowMessage& message) {
            posted_.push_back(message);
            return target == kFakeDisplay;
        };
        displayHooks().resize = [](std::uint64_t, int, int) {};
        ASSERT_TRUE(launcher_.createMainWindow());
    }

    void TearDown() override {
        launcher_.destroyMainWindow();
        resetDisplayHooks();
    }

    fs::path rom(const std::string& name) {
        const fs::path path = scratch_.path() / name;
        writeFile(path, std::string(8192, 'C') + name);
        return path;
    }

    // Opens the menu as the user does (its aboutToShow reads the slots) and
    // closes it again.
    QMenu* open() {
        QMenu* menu = launcher_.mainWindow()->stateMenu();
        EXPECT_NE(menu, nullptr);
        if (menu == nullptr) return nullptr;
        menu->popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        menu->hide();
        return menu;
    }

    // The slot's submenu.
    static QMenu* slotMenu(QMenu* menu, int slot) {
        const auto actions = menu->actions();
        return slot < actions.size() ? actions[slot]->menu() : nullptr;
    }

    static QAction* command(QMenu* sub, int id) {
        for (QAction* action : sub->actions()) {
            if (action->menu() == nullptr && !action->isSeparator() && action->data().toInt() == id) return action;
        }
        return nullptr;
    }

    static QImage preview(QMenu* sub) {
        for (QAction* action : sub->actions()) {
            if (auto* widget = qobject_cast<QWidgetAction*>(action)) {
                if (auto* label = qobject_cast<QLabel*>(widget->defaultWidget())) return label->pixmap().toImage();
            }
        }
        return {};
    }

    static std::string title(QMenu* sub) { return sub->title().replace("&&", "&").toStdString(); }

    LauncherContext context_;
    Launcher launcher_{context_};
    ScratchFolder scratch_{"launcher-state-menu"};
    std::unique_ptr<SettingsFileScope> settingsScope_;
    std::vector<win::WindowMessage> posted_;
};

TEST_F(StateMenu, ListsTheRunningCartridgesSlotsWithDateAndThumbnailAndRereadsThemWhenOpened) {
    const fs::path game = rom("game.nand");
    const ImageIdentity identity = identityOf(game);
    const StateHeader two = writeState(stateSlotPath(context_.folder, identity, 2), identity, 2);
    const StateHeader seven = writeState(stateSlotPath(context_.folder, identity, 7), identity, 7);
    ASSERT_NE(two.thumbnail, seven.thumbnail);
    // A damaged file is listed (loading it says what is wrong), without a picture.
    writeFile(stateSlotPath(context_.folder, identity, 5), "ZELMSTAT and then nothing sensible");
    // Another cartridge's state is not this one's.
    const ImageIdentity other = identityOf(rom("other.nand"));
    writeState(stateSlotPath(context_.folder, other, 4), other, 4);
    // Dates as the file system keeps them.
    const auto stamp = [](const fs::path& file, int minutes) {
        const QDateTime when(QDate(2026, 3, 14), QTime(15, minutes, 26));
        fs::last_write_time(
            file, fs::file_time_type::clock::now() + std::chrono::seconds(QDateTime::currentDateTime().secsTo(when)));
    };
    stamp(stateSlotPath(context_.folder, identity, 2), 9);
    stamp(stateSlotPath(context_.folder, identity, 7), 59);

    launcher_.launchRom(game);
    ASSERT_TRUE(launcher_.childRunning());
    QMenu* menu = open();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 10);
    for (int slot = 0; slot < 10; ++slot) {
        SCOPED_TRACE(slot);
        QMenu* sub = slotMenu(menu, slot);
        ASSERT_NE(sub, nullptr);
        const bool present = slot == 2 || slot == 5 || slot == 7;
        if (slot == 2) EXPECT_EQ(title(sub), "Slot 2 — 2026-03-14 15:09:26");
        if (slot == 7) EXPECT_EQ(title(sub), "Slot 7 — 2026-03-14 15:59:26");
        if (!present) EXPECT_EQ(title(sub), "Slot " + std::to_string(slot) + " — empty");
        if (slot == 5) EXPECT_EQ(title(sub).rfind("Slot 5 — 20", 0), 0u) << title(sub);
        ASSERT_NE(command(sub, 250 + slot), nullptr);
        ASSERT_NE(command(sub, 260 + slot), nullptr);
        EXPECT_TRUE(command(sub, 250 + slot)->isEnabled());
        EXPECT_EQ(command(sub, 260 + slot)->isEnabled(), present);
        // The pictures are the states' own, pixel for pixel: in the slot's
        // icon and at full size inside its submenu.
        const StateHeader* header = slot == 2 ? &two : slot == 7 ? &seven : nullptr;
        if (header != nullptr) {
            const QImage shown = preview(sub);
            ASSERT_EQ(shown.size(), QSize(240, 160));
            EXPECT_TRUE(rgb565Of(shown) == header->thumbnail);
            EXPECT_TRUE(rgb565Of(sub->icon().pixmap(QSize(240, 160)).toImage()) == header->thumbnail);
        } else {
            EXPECT_TRUE(preview(sub).isNull());
            EXPECT_TRUE(sub->icon().isNull());
        }
    }

    // A save made while the menu was closed shows the next time it opens.
    const StateHeader nine = writeState(stateSlotPath(context_.folder, identity, 9), identity, 9);
    menu = open();
    EXPECT_NE(title(slotMenu(menu, 9)), "Slot 9 — empty");
    EXPECT_TRUE(command(slotMenu(menu, 9), 269)->isEnabled());
    EXPECT_TRUE(rgb565Of(preview(slotMenu(menu, 9))) == nine.thumbnail);

    // Choosing an entry tells the display which slot.
    posted_.clear();
    command(slotMenu(menu, 7), 267)->trigger();
    command(slotMenu(menu, 3), 253)->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(posted_,
              (std::vector<win::WindowMessage>{{win::kMessageLoadState, 7, 0}, {win::kMessageSaveState, 3, 0}}));

    // The other cartridge running: its own slot 4 only.
    launcher_.launchRom(scratch_.path() / "other.nand");
    ASSERT_TRUE(launcher_.childRunning());
    menu = open();
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_EQ(command(slotMenu(menu, slot), 260 + slot)->isEnabled(), slot == 4) << slot;
    }

    // No game running: the slots are still listed, nothing can be chosen,
    // and a command that arrives anyway posts nothing.
    launcher_.stop();
    ASSERT_FALSE(launcher_.childRunning());
    menu = open();
    EXPECT_EQ(title(slotMenu(menu, 4)).rfind("Slot 4 — 20", 0), 0u);
    for (int slot = 0; slot < 10; ++slot) {
        EXPECT_FALSE(command(slotMenu(menu, slot), 250 + slot)->isEnabled()) << slot;
        EXPECT_FALSE(command(slotMenu(menu, slot), 260 + slot)->isEnabled()) << slot;
    }
    posted_.clear();
    launcher_.command(commands::kSaveState + 1);
    launcher_.command(commands::kLoadState + 4);
    EXPECT_TRUE(posted_.empty());
}

TEST_F(StateMenu, SlotTitlesInEveryLanguage) {
    const fs::path game = rom("game.nand");
    launcher_.launchRom(game);
    for (int language = 0; language < kLanguageCount; ++language) {
        context_.settings.language = language;
        launcher_.mainWindow()->refreshMenuBar();
        QMenu* menu = open();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title().replace("&&", "&").toStdString(), uiText(language, kTextMenuState));
        QString expected = QString::fromUtf8(uiText(language, kTextStateSlot)).arg(6) + QStringLiteral(" — ") +
                           QString::fromUtf8(uiText(language, kTextStateEmpty));
        EXPECT_EQ(title(slotMenu(menu, 6)), expected.toStdString()) << language;
        EXPECT_EQ(command(slotMenu(menu, 6), 256)->text().replace("&&", "&").toStdString(),
                  uiText(language, kTextSaveState));
        EXPECT_EQ(command(slotMenu(menu, 6), 266)->text().replace("&&", "&").toStdString(),
                  uiText(language, kTextLoadState));
    }
}

}  // namespace
}  // namespace zelmorvant::launcher
