#pragma once

// Every modal dialog of the launcher goes through these hooks, so tests can
// answer a message box or a file dialog without a user. The defaults show
// the real Qt dialogs.

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace zelmorvant::launcher {

struct DialogHooks {
    std::function<QMessageBox::StandardButton(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton)>
        message;
    // Files chosen in an open dialog (empty when cancelled). filter is a Qt
    // filter ("Name (*.a *.b);;All Files (*)").
    std::function<QStringList(QWidget* owner, const QString& title, const QString& directory, const QString& filter,
                              bool multiple)>
        openFiles;
    // A folder chosen in a folder dialog (empty when cancelled).
    std::function<QString(QWidget* owner, const QString& title, const QString& directory)> chooseFolder;
};

// The hooks in use; tests replace members and restore them with resetDialogHooks().
DialogHooks& dialogHooks();
void resetDialogHooks();

QMessageBox::StandardButton showMessage(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

}  // namespace zelmorvant::launcher
