// The file pickers: Qt's own dialog in the program's dark colours (not the desktop's light
// one), opening in the preferred folder or, where that is missing, in the home folder (never in
// the working directory). With VELORA_SCREENSHOT_DIR set, a picture of each is kept there.
#include "app/shell/file_pickers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QStyleOptionViewItem>
#include <QAbstractItemDelegate>
#include <QTreeView>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <memory>

namespace {

using velora::ui::newFilePicker;
using velora::ui::pickerFolder;

TEST(FilePickersTest, OpenInAFolderThatExists) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString missing = tmp.path() + "/Pictures";
  QFile plain(tmp.path() + "/a-file");
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  struct Case {
    const char* name;
    QString preferred, want;
  } cases[] = {
      {"existing", tmp.path(), tmp.path()},
      {"missing", missing, QDir::homePath()},
      {"a plain file", plain.fileName(), QDir::homePath()},
      {"none", QString(), QDir::homePath()},
  };
  for (const auto& c : cases) EXPECT_EQ(pickerFolder(c.preferred), c.want) << c.name;
  // The dialogs themselves: the upload picker and the QR's save picker with its suggested name.
  std::unique_ptr<QFileDialog> open(newFilePicker(QString(), missing));
  EXPECT_EQ(QDir(open->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath());
  EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFile);
  std::unique_ptr<QFileDialog> save(
      newFilePicker("Save", missing, true, "velora-payment.png", "PNG (*.png)"));
  EXPECT_EQ(QDir(save->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath());
  EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
  std::unique_ptr<QFileDialog> here(newFilePicker(QString(), tmp.path()));
  EXPECT_EQ(QDir(here->directory()).canonicalPath(), QDir(tmp.path()).canonicalPath());
}

TEST(FilePickersTest, DrawnInTheProgramsDarkColours) {
  std::unique_ptr<QFileDialog> dialog(newFilePicker("Upload", QDir::homePath()));
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  const QPalette p = dialog->palette();
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
    EXPECT_LT(p.color(role).lightnessF(), 0.25) << role;
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    EXPECT_GT(p.color(role).lightnessF(), 0.75) << role;
  }
  // What is drawn is dark too: the middle of the dialog's picture, and the file list's base.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  dialog->resize(640, 420);
  dialog->show();
  QCoreApplication::processEvents();
  const QImage shot = dialog->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  int dark = 0, all = 0;
  for (int y = 0; y < shot.height(); y += 7) {
    for (int x = 0; x < shot.width(); x += 7) {
      ++all;
      dark += qGray(shot.pixel(x, y)) < 80;
    }
  }
  EXPECT_GT(dark, all * 3 / 4);
  const QByteArray dir = qgetenv("VELORA_SCREENSHOT_DIR");
  if (!dir.isEmpty()) shot.save(QString::fromLocal8Bit(dir) + "/app-filePicker.png");
  dialog->hide();
}

// Every column of the upload picker's list shows its heading and its values whole, and so do
// the places beside it.
TEST(FilePickersTest, ColumnsAndPlacesAreNotCut) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QFile file(tmp.path() + "/providers-backup.yaml");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("proxies: []\n");
  file.close();
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  std::unique_ptr<QFileDialog> dialog(newFilePicker("Upload", tmp.path()));
  dialog->show();
  auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  auto* places = dialog->findChild<QListView*>(QStringLiteral("sidebar"));
  ASSERT_TRUE(list && places);
  // The folder is read in the background: wait for its file, bounded.
  QElapsedTimer waited;
  waited.start();
  while (list->model()->rowCount(list->rootIndex()) == 0 && waited.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_GT(list->model()->rowCount(list->rootIndex()), 0);
  QCoreApplication::processEvents();
  QHeaderView* header = list->header();
  int total = 0;
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    SCOPED_TRACE(column);
    EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column));
    // What the list's delegate needs to draw the value whole.
    const QModelIndex value = list->model()->index(0, column, list->rootIndex());
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.font = list->font();
    option.decorationSize = list->iconSize();
    option.features = QStyleOptionViewItem::HasDisplay;
    if (column == 0) option.features |= QStyleOptionViewItem::HasDecoration;
    const int need = list->itemDelegateForIndex(value)->sizeHint(option, value).width();
    EXPECT_GE(header->sectionSize(column), need) << value.data().toString().toStdString();
    total += header->sectionSize(column);
  }
  EXPECT_LE(total, list->viewport()->width());
  for (int row = 0; row < places->model()->rowCount(); ++row) {
    const QString text = places->model()->index(row, 0).data().toString();
    EXPECT_GE(places->viewport()->width(),
              places->fontMetrics().horizontalAdvance(text) + places->iconSize().width() + 16)
        << text.toStdString();
  }
  dialog->hide();
}

}  // namespace
