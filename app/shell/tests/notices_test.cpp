// The notice list over the status manager: rows keyed by id, the action button's order (the
// notice goes, then its action runs once), and the exit before removal.
#include "app/shell/notices.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/common/clock.h"
#include "app/corelink/testing/app_testing.h"
#include "app/database/optimistic.h"

#include <thread>

namespace {

using velora::shell::MessageAction;
using velora::shell::MessageLevel;

QString idAt(const velora::ui::NoticeModel& m, int row) {
  return m.data(m.index(row), velora::ui::NoticeModel::IdRole).toString();
}
bool shownAt(const velora::ui::NoticeModel& m, int row) {
  return m.data(m.index(row), velora::ui::NoticeModel::VisibleRole).toBool();
}

TEST(NoticesTest, TheActionHidesTheNoticeFirstThenRunsOnce) {
  velora::common::ManualClock clock;
  velora::ui::NoticeModel model(clock, [] { return false; });
  int runs = 0;
  bool shownWhenRun = true;
  model.show("core stopped",
             MessageAction{"Retry",
                           [&] {
                             ++runs;
                             shownWhenRun = shownAt(model, 0);
                           }},
             MessageLevel::error);
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.data(model.index(0), velora::ui::NoticeModel::ActionRole).toString(), "Retry");
  const QString id = idAt(model, 0);
  model.runAction(id);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(shownWhenRun);
  // The card stays until its exit has played; then it goes for good.
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_FALSE(model.data(model.index(0), velora::ui::NoticeModel::SwipedRole).toBool());
  model.remove(id);
  EXPECT_EQ(model.rowCount(), 0);
  model.runAction(id);  // a second press on a card that is gone does nothing
  EXPECT_EQ(runs, 1);
}

TEST(NoticesTest, RowsAreInsertedAndRemovedByIdNotReset) {
  velora::common::ManualClock clock;
  velora::ui::NoticeModel model(clock, [] { return false; });
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
  model.show("first", "info");
  model.show("second", "success");
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.data(model.index(0), velora::ui::NoticeModel::TextRole).toString(), "second");
  const QString older = idAt(model, 1);
  model.cancel(idAt(model, 0), true);
  EXPECT_TRUE(model.data(model.index(0), velora::ui::NoticeModel::SwipedRole).toBool());
  model.remove(idAt(model, 0));
  ASSERT_EQ(model.rowCount(), 1);
  EXPECT_EQ(idAt(model, 0), older);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserts.count(), 2);
}

// A failed database write reported from a worker thread shows one error notice in the window's
// language (the key, with no catalogue loaded); a model that is gone is no longer told.
TEST(NoticesTest, ARolledBackWriteIsAnnouncedFromAnyThread) {
  velora::common::ManualClock clock;
  {
    velora::ui::NoticeModel model(clock, [] { return false; });
    model.announceRolledBackWrites();
    std::thread writer([] {
      velora::database::reportOptimisticFailure(orvane::Error::New("disk full"), "stack");
    });
    writer.join();
    ASSERT_TRUE(velora::app::testing::waitUntil([&] { return model.rowCount() == 1; }));
    EXPECT_EQ(model.data(model.index(0), velora::ui::NoticeModel::TextRole).toString(),
              "databaseWriteFailedTip");
    EXPECT_EQ(model.data(model.index(0), velora::ui::NoticeModel::LevelRole).toString(), "error");
  }
  // The model went: nothing is installed any more.
  velora::database::reportOptimisticFailure(orvane::Error::New("disk full"), "stack");
  velora::app::testing::drain();
}

}  // namespace
