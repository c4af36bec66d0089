/*
 * Mirrors the status manager's entries into a Qt list model. Calls from the cards go to the
 * manager and leave the rows alone; its change callback then runs reload(), and sync() alone edits
 * the rows, as the smallest set of removals, updates and insertions it needs. Failed database
 * writes enter by the same path, through a notifier that first moves to the model's thread.
 */
#include "app/shell/notices.h"

#include <QPointer>
#include <QUuid>
#include <algorithm>

#include "app/database/optimistic.h"

namespace velora::ui {

namespace {
QString levelName(shell::MessageLevel l) {
  switch (l) {
    case shell::MessageLevel::success:
      return QStringLiteral("success");
    case shell::MessageLevel::warning:
      return QStringLiteral("warning");
    case shell::MessageLevel::error:
      return QStringLiteral("error");
    case shell::MessageLevel::info:
      break;
  }
  // Info is returned after the switch so that a value outside the enumerators still gets a name.
  return QStringLiteral("info");
}
}  // namespace

NoticeModel::NoticeModel(common::Clock& clock, std::function<bool()> isMobile, QObject* parent)
    : QAbstractListModel(parent) {
  shell::StatusManager::Options o;
  o.clock = &clock;
  o.newId = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); };
  o.isMobile = std::move(isMobile);
  o.onEntriesChanged = [this] { reload(); };
  manager_ = std::make_unique<shell::StatusManager>(std::move(o));
}

NoticeModel::~NoticeModel() {
  // Only a model that installed the notifier clears it, so destroying another NoticeModel leaves
  // the installed one in place.
  if (announcing_) database::setNotifier({});
}

void NoticeModel::announceRolledBackWrites() {
  announcing_ = true;
  // The queued call runs show() on the thread the model lives in, so the writing thread does not
  // touch the rows. The text is looked up on delivery, and the notifier's two arguments are not
  // used.
  database::setNotifier([model = QPointer<NoticeModel>(this)](std::string_view, std::string_view) {
    QMetaObject::invokeMethod(
        model.data(),
        [model] {
          if (model) {
            model->show(qtTrId("databaseWriteFailedTip").toStdString(), std::nullopt,
                        shell::MessageLevel::error);
          }
        },
        Qt::QueuedConnection);
  });
}

void NoticeModel::reload() {
  // A view may answer a change by calling back into the manager (a card whose exit takes no
  // time asks at once to be removed); that change is applied after the current one.
  if (reloading_) {
    // A nested sync() would change the rows under the loop that is still walking them. One flag is
    // enough for several nested requests, because the next pass reads the manager's whole list
    // again.
    again_ = true;
    return;
  }
  reloading_ = true;
  do {
    // Cleared before sync(), not after it, or a request made during the pass would be lost.
    again_ = false;
    sync();
  } while (again_);
  reloading_ = false;
}

void NoticeModel::sync() {
  // Rows follow the manager's entries by id, so a card keeps its item (and its running entry or
  // exit animation) while others come and go. The manager keeps the entries' relative order.
  const std::vector<shell::MessageEntry> next = manager_->entries();
  auto inNext = [&](const std::string& id) {
    return std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.message.id == id; });
  };
  // Going from the end keeps the indexes still to be visited valid after a removal.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (inNext(rows_[static_cast<size_t>(i)].message.id)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // What is left in the rows is now a subsequence of the new list, so a differing id can only mean
  // an insertion at this place. With rows B, A and new entries C, B, A, C goes in at 0, then B and
  // A match at 1 and 2. This depends on the kept entries not changing their order.
  for (size_t i = 0; i < next.size(); ++i) {
    const int row = static_cast<int>(i);
    if (i < rows_.size() && rows_[i].message.id == next[i].message.id) {
      if (!(rows_[i].message == next[i].message) || rows_[i].visible != next[i].visible ||
          rows_[i].swiped != next[i].swiped) {
        rows_[i] = next[i];
        emit dataChanged(index(row), index(row));
      }
      continue;
    }
    beginInsertRows({}, row, row);
    rows_.insert(rows_.begin() + row, next[i]);
    endInsertRows();
  }
}

int NoticeModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant NoticeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const shell::MessageEntry& e = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case IdRole:
      return QString::fromStdString(e.message.id);
    case TextRole:
      return QString::fromStdString(e.message.text);
    case LevelRole:
      return levelName(e.message.level);
    case VisibleRole:
      return e.visible;
    case SwipedRole:
      return e.swiped;
    case ActionRole:
      // An entry without an action gives an empty label.
      return e.message.actionState ? QString::fromStdString(e.message.actionState->label)
                                   : QString();
  }
  return {};
}

QHash<int, QByteArray> NoticeModel::roleNames() const {
  // QML delegates bind to these names, which differ from the enum's: VisibleRole is read as
  // "shown".
  return {{IdRole, "noticeId"},   {TextRole, "text"},     {LevelRole, "level"},
          {VisibleRole, "shown"}, {SwipedRole, "swiped"}, {ActionRole, "actionLabel"}};
}

void NoticeModel::show(const QString& text, const QString& level) {
  // An unknown level stays info.
  shell::MessageLevel l = shell::MessageLevel::info;
  if (level == QLatin1String("success")) l = shell::MessageLevel::success;
  if (level == QLatin1String("warning")) l = shell::MessageLevel::warning;
  if (level == QLatin1String("error")) l = shell::MessageLevel::error;
  show(text.toStdString(), std::nullopt, l);
}

void NoticeModel::show(const std::string& text, std::optional<shell::MessageAction> action,
                       shell::MessageLevel level) {
  manager_->message(text, std::move(action), level);
}

void NoticeModel::cancel(const QString& id, bool swiped) {
  manager_->cancelMessage(id.toStdString(), swiped);
}

void NoticeModel::setDragging(const QString& id, bool dragging) {
  manager_->setDragging(id.toStdString(), dragging);
}

void NoticeModel::keep(const QString& id) { manager_->keepMessage(id.toStdString()); }

void NoticeModel::remove(const QString& id) { manager_->removeMessage(id.toStdString()); }

void NoticeModel::runAction(const QString& id) {
  // Holds its own copy of the action, so it does not depend on the entry once the notice is
  // cancelled. An id that matches nothing leaves it empty, and nothing runs.
  std::function<void()> run;
  for (const auto& e : manager_->entries()) {
    if (e.message.id == id.toStdString() && e.message.actionState) run = e.message.actionState->run;
  }
  manager_->cancelMessage(id.toStdString(), false);
  if (run) run();
}

}  // namespace velora::ui
