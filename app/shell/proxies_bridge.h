// What the proxies page, its settings sheet, the providers sheet and the dashboard's node badge
// read and call: the shown groups with their members sorted, their delays and selection worked out
// from the application state, the stored style, the providers, and the active node. Every call goes
// out through a hook so the page never talks to the core itself; a fake state drives it in tests.
#pragma once

#include <QObject>
#include <map>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/config.h"
#include "app/models/core_records.h"
#include "app/models/patch.h"
#include "app/providers/containers.h"
#include "app/state/computations.h"

namespace velora::ui {

class ProxiesBridge : public QObject {
  Q_OBJECT
  // [{name, type, kind, icon, testUrl, selectedName, stored, expanded, testing,
  //   members: [{name, type, desc, delay (null when unknown), pending}]}], members sorted by the
  // stored sort order.
  Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
  // {type, sortType, layout, cardType, iconStyle} as their stored names.
  Q_PROPERTY(QVariantMap style READ style NOTIFY styleChanged)
  Q_PROPERTY(QString currentGroup READ currentGroup NOTIFY groupsChanged)
  // [{name, type, vehicleType, path, count, updateAt (ms since the epoch, 0: never), updating,
  //   subscription: {upload, download, total, expire} or null}]
  Q_PROPERTY(QVariantList providers READ providers NOTIFY providersChanged)
  // The proxy the current mode really goes through, and the country its name suggests
  // ({flag, label} or null).
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY nodeChanged)
  Q_PROPERTY(QVariant nodeCountry READ nodeCountry NOTIFY nodeChanged)
  // Grows when a test address's host was found to resolve or not (delayTextFor reads it).
  Q_PROPERTY(int resolveRevision READ resolveRevision NOTIFY resolvedChanged)

 public:
  struct Inputs {
    std::vector<models::Group> coreGroups;
    models::Mode mode = models::Mode::rule;
    state::SelectedMap selected;
    state::DelayMap delays;
    std::set<std::string> pending;  // keys of running delay tests
    std::string appTestUrl;
    models::ProxiesStyleProps style;
    models::OrderedSet<std::string> unfold;
    std::optional<std::string> currentGroupName;
    std::vector<providers::ExternalProvider> providers;
    std::set<std::string> updating;  // updating keys
    bool operator==(const Inputs&) const = default;
  };
  // Answers of the core's provider calls: an empty text on success, else the error's text.
  using Answer = std::function<void(const std::string& error)>;
  struct Hooks {
    std::function<void(const std::string& group, const std::string& proxy)> changeProxyDebounce;
    // A delay test of these proxies against the test URL (none: the application's); done is
    // called when the test ends or fails.
    std::function<void(std::vector<models::Proxy>, std::optional<std::string>,
                       std::function<void()> done)>
        delayTest;
    std::function<void(const models::ProxiesStyleProps&)> updateStyle;
    std::function<void(models::OrderedSet<std::string>)> updateUnfold;
    std::function<void(const std::string&)> updateCurrentGroupName;
    // The update of an HTTP provider; its failures are shown by the hook (in the program: the
    // message dialog of a run that is not silent). done is called when it ends, either way.
    std::function<void(const providers::ExternalProvider&, std::function<void()> done)>
        updateProvider;
    std::function<void(const providers::ExternalProvider&, std::string content, Answer)> sideLoad;
    std::function<void()> updateGroupsDebounce;
    // Opens the file picker in the folder; done gets the picked path or an empty text.
    std::function<void(const QString& folder, std::function<void(const QString&)> done)> pickFile;
    QString downloadsFolder;
    std::function<void(const QString& text, const QString& level)> notify;
  };

  explicit ProxiesBridge(Hooks hooks, QObject* parent = nullptr)
      : QObject(parent), hooks_(std::move(hooks)) {}

  void setInputs(Inputs in);
  // Sets the style's field ("type", "sortType", "layout", "cardType", "iconStyle") to the value
  // named; false for an unknown field or value, which changes nothing.
  static bool applyStyleField(models::ProxiesStyleProps& style, const QString& field,
                              const QString& value);
  const Inputs& inputs() const { return in_; }

  QVariantList groups() const { return groups_; }
  QVariantMap style() const { return style_; }
  QString currentGroup() const { return currentGroup_; }
  QVariantList providers() const { return providers_; }
  QString nodeName() const { return nodeName_; }
  QVariant nodeCountry() const { return nodeCountry_; }

  // Pressing a proxy's card: select and automatic groups take the proxy (pressing the pinned
  // member of an automatic group releases it); other groups refuse with a warning notice.
  Q_INVOKABLE void pressProxy(const QString& group, const QString& proxy);
  Q_INVOKABLE void testProxy(const QString& group, const QString& proxy);
  // The group's delay test; false while one of the same group still runs.
  Q_INVOKABLE bool testGroup(const QString& group);
  Q_INVOKABLE void toggleGroup(const QString& group);
  Q_INVOKABLE void selectGroup(const QString& group);
  // Stores the style with only this field changed.
  Q_INVOKABLE void setStyleField(const QString& field, const QString& value);
  Q_INVOKABLE void updateProvider(const QString& name);
  Q_INVOKABLE void sideLoadProvider(const QString& name);
  // The side-load of a picked file (empty: none picked).
  void sideLoadFile(const providers::ExternalProvider& provider, const QString& path);

  // Opens the page's message dialog with the title and text (messageRequested).
  void showMessage(const QString& title, const QString& text) {
    emit messageRequested(title, text);
  }

  // {text, color} of a known delay.
  Q_INVOKABLE QVariantMap delayText(double delay) const;
  // The same for a proxy of the group: a failed test whose address's host cannot be resolved
  // says so instead of a time-out (the host is looked up once, on the first failure; a name under
  // .invalid never resolves). revision: resolveRevision, so that a binding follows the lookup.
  Q_INVOKABLE QVariantMap delayTextFor(double delay, const QString& group, int revision);
  int resolveRevision() const { return resolveRevision_; }
  // The time since a provider's update, against now (ms since the epoch; 0: the wall clock).
  Q_INVOKABLE QString updatedText(double updateAtMs, double nowMs = 0) const;

 signals:
  void groupsChanged();
  void styleChanged();
  void providersChanged();
  void nodeChanged();
  void resolvedChanged();
  // A failure the user acknowledges in a message dialog.
  void messageRequested(const QString& title, const QString& text);

 private:
  const models::Group* coreGroup(const std::string& name) const;
  const providers::ExternalProvider* provider(const std::string& name) const;
  void recompute();
  // An error notice with the text.
  void fail(const std::string& text);

  Hooks hooks_;
  Inputs in_;
  std::map<QString, bool> resolves_;  // by host, once looked up
  std::set<QString> looking_;
  int resolveRevision_ = 0;
  std::set<std::string> testing_;
  QVariantList groups_;
  QVariantMap style_;
  QString currentGroup_;
  QVariantList providers_;
  QString nodeName_;
  QVariant nodeCountry_;
};

}  // namespace velora::ui
