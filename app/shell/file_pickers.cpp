/*
 * Builds Qt's file dialog in the program's dark colours, with a detail list laid out for its size.
 * newFilePicker settles the start folder through pickerFolder, applies darkWidgetPalette, then
 * adjusts the dialog's inner list and splitter, which it finds by object name and leaves alone
 * when they are absent. The dialog comes back configured but not shown.
 */
#include "app/shell/file_pickers.h"

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHeaderView>
#include <QSplitter>
#include <QTreeView>

#include "app/widgets/theme.h"

namespace velora::ui {

QString pickerFolder(const QString& preferred) {
  // A path that exists but names a file fails isDir too, so it also gives the home folder.
  if (!preferred.isEmpty() && QFileInfo(preferred).isDir()) return preferred;
  return QDir::homePath();
}

QPalette darkWidgetPalette() {
  const auto s = widgets::ColorScheme::dark().resolved();
  QPalette p;
  p.setColor(QPalette::Window, s.surfaceContainer);
  p.setColor(QPalette::WindowText, s.onSurface);
  p.setColor(QPalette::Base, s.surfaceContainerLow);
  p.setColor(QPalette::AlternateBase, s.surfaceContainerHigh);
  p.setColor(QPalette::Text, s.onSurface);
  p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
  p.setColor(QPalette::Button, s.surfaceContainerHigh);
  p.setColor(QPalette::ButtonText, s.onSurface);
  p.setColor(QPalette::BrightText, s.error);
  p.setColor(QPalette::Highlight, s.primary);
  p.setColor(QPalette::HighlightedText, s.onPrimary);
  p.setColor(QPalette::Link, s.primary);
  p.setColor(QPalette::ToolTipBase, s.inverseSurface);
  p.setColor(QPalette::ToolTipText, s.onInverseSurface);
  p.setColor(QPalette::Light, s.surfaceContainerHighest);
  p.setColor(QPalette::Midlight, s.surfaceContainerHigh);
  p.setColor(QPalette::Mid, s.outlineVariant);
  p.setColor(QPalette::Dark, s.surfaceContainerLowest);
  p.setColor(QPalette::Shadow, s.shadow.isValid() ? s.shadow : QColor(Qt::black));
  // The calls above set a role for all colour groups at once, so the disabled shades have to come
  // after them or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, widgets::withAlpha(s.onSurface, 0.38));
  }
  return p;
}

QFileDialog* newFilePicker(const QString& title, const QString& folder, bool save,
                           const QString& file, const QString& filter) {
  const QString dir = pickerFolder(folder);
  // With folder /home/u and file a.png the dialog starts at /home/u/a.png, the name filled in;
  // without a file it starts at the folder alone.
  auto* dialog = new QFileDialog(nullptr, title, file.isEmpty() ? dir : dir + QLatin1Char('/') + file,
                                 filter);
  // Qt's own dialog takes the program's colours (the program draws its widgets in the Fusion
  // style); the desktop's would not.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setPalette(darkWidgetPalette());
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Room for every column of the file list: the size, type and date columns as wide as what
  // they show, the name taking the rest; and for the places beside it.
  dialog->setViewMode(QFileDialog::Detail);
  dialog->resize(820, 480);
  if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = list->header();
    // Otherwise the last column would take the spare width that is meant for the name in column 0.
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(80);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column) {
      header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  if (auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"))) {
    // The two parts add up to the dialog's width of 820.
    splitter->setSizes({170, 650});
  }
  return dialog;
}

}  // namespace velora::ui
