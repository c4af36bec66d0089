// The program's file pickers (saving a payment QR, uploading a provider's file): Qt's own dialog
// in the program's dark colours, where the desktop's dialog would follow the desktop's light
// theme, opening in a folder that exists.
#pragma once

#include <QPalette>
#include <QString>

class QFileDialog;

namespace velora::ui {

// The folder a picker opens in: the preferred one when it exists, else the home folder (a
// missing folder would make the dialog fall back to the working directory).
QString pickerFolder(const QString& preferred);

// The palette of the program's dark theme for its Qt Widgets windows.
QPalette darkWidgetPalette();

// A picker for one existing file (or, with save set, for a new file of the filter's kind),
// opening in pickerFolder(folder); file is the name suggested in it. The caller owns it.
QFileDialog* newFilePicker(const QString& title, const QString& folder, bool save = false,
                           const QString& file = QString(), const QString& filter = QString());

}  // namespace velora::ui
