// The status notices as a list the window's notice column shows: the status manager's entries,
// newest first, and the card's calls back into it.
#pragma once

#include <QAbstractListModel>
#include <memory>

#include "app/managers/status_manager.h"

namespace velora::ui {

class NoticeModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { IdRole = Qt::UserRole + 1, TextRole, LevelRole, VisibleRole, SwipedRole, ActionRole };
  // clock drives the notices' timers; isMobile says whether the window has its narrow layout.
  NoticeModel(common::Clock& clock, std::function<bool()> isMobile, QObject* parent = nullptr);
  ~NoticeModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // showNotifier: level is "info", "success", "warning" or "error".
  Q_INVOKABLE void show(const QString& text, const QString& level = QStringLiteral("info"));
  void show(const std::string& text, std::optional<shell::MessageAction> action,
            shell::MessageLevel level);
  Q_INVOKABLE void cancel(const QString& id, bool swiped);
  Q_INVOKABLE void setDragging(const QString& id, bool dragging);
  // The user opened the card to read its whole text: it stays until dismissed.
  Q_INVOKABLE void keep(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  // The card's action button: the notice goes first, then its action runs once.
  Q_INVOKABLE void runAction(const QString& id);

  shell::StatusManager& manager() { return *manager_; }

  // The database layer's notice of a change whose write failed and was undone: shown here, in the
  // user's language, whichever thread the write ran on. Installed for the model's lifetime.
  void announceRolledBackWrites();

 private:
  void reload();
  void sync();
  bool announcing_ = false;
  bool reloading_ = false;
  bool again_ = false;
  std::unique_ptr<shell::StatusManager> manager_;
  std::vector<shell::MessageEntry> rows_;
};

}  // namespace velora::ui
