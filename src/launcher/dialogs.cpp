/*
 * Builds callbacks that show the real Qt dialogs, keeps one shared set of them behind
 * dialogHooks(), and sends message boxes through it, so a replaced member serves every later call
 * until resetDialogHooks() restores the real ones.
 */
#include "launcher/dialogs.h"

#include <QFileDialog>
#include <QWidget>

namespace zelmorvant::launcher {

namespace {

DialogHooks realDialogs() {
    DialogHooks hooks;
    hooks.message = [](QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text,
                       QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
        QMessageBox box(icon, title, text, buttons, owner);
        // NoButton means no default was asked for, which leaves the default to QMessageBox.
        if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
        // exec() returns the clicked standard button as an int.
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
    hooks.openFiles = [](QWidget* owner, const QString& title, const QString& directory, const QString& filter,
                         bool multiple) {
        if (multiple) return QFileDialog::getOpenFileNames(owner, title, directory, filter);
        const QString file = QFileDialog::getOpenFileName(owner, title, directory, filter);
        // A cancelled single-file dialog gives an empty string, which becomes an empty list, so
        // both modes report a cancel the same way.
        return file.isEmpty() ? QStringList{} : QStringList{file};
    };
    hooks.chooseFolder = [](QWidget* owner, const QString& title, const QString& directory) {
        return QFileDialog::getExistingDirectory(owner, title, directory, QFileDialog::ShowDirsOnly);
    };
    return hooks;
}

}  // namespace

DialogHooks& dialogHooks() {
    // Built on the first call, so the hooks exist before any caller replaces a member.
    static DialogHooks hooks = realDialogs();
    return hooks;
}

void resetDialogHooks() { dialogHooks() = realDialogs(); }

QMessageBox::StandardButton showMessage(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) {
    return dialogHooks().message(owner, icon, title, text, buttons, defaultButton);
}

}  // namespace zelmorvant::launcher
