/*
 * Builds what the proxies page shows from the application state and turns the page's presses into
 * hook calls. setInputs replaces the state as a whole; recompute then rebuilds the groups, style,
 * providers and active node and emits a signal only for those that differ from what was published.
 * Actions leave in_ alone: they work out the next value, pass it to a hook, and the page shows it
 * once setInputs brings it back. The bridge's own state is the set of groups under test and the
 * host lookups. Callbacks that outlive a call hold a QPointer or are bound to this object, so a
 * late one does nothing after the bridge is gone.
 */
#include "app/shell/proxies_bridge.h"

#include <QHostInfo>
#include <QUrl>

#include <QColor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <chrono>

#include "app/common/utils.h"
#include "app/models/codec.h"
#include "app/screens/rules.h"
#include "app/state/derived.h"

namespace velora::ui {

namespace {

// A name's position in the names array is taken as the enumerator's value, so both must run in the
// same order from 0 without gaps: a match at index 2 gives static_cast<E>(2). The comparison is
// case-sensitive.
template <class E>
std::optional<E> byName(const QString& name) {
  const auto& names = models::EnumDef<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (QString::fromLatin1(names[i].data(), qsizetype(names[i].size())) == name) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// The reverse of byName: a name published in the style map can be handed back to setStyleField as
// it is.
template <class E>
QString nameOf(E e) {
  const auto n = models::enumName(e);
  return QString::fromLatin1(n.data(), qsizetype(n.size()));
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The offset of the first byte that is not part of well-formed UTF-8 (overlong forms, surrogates
// and code points above U+10FFFF included), or none.
std::optional<size_t> invalidUtf8At(const QByteArray& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
  const size_t n = size_t(bytes.size());
  // i stands on the first byte of a character at each turn, so the offset returned is where the
  // broken character starts, not the byte that broke it. For 41 E2 82 41 the loop passes 41,
  // expects three bytes from offset 1, meets 41 at offset 3 and returns 1.
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 are left to the last branch: they could only spell code points below 0x80, which
      // fit in one byte.
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
      // be an overlong form.
      if (c == 0xE0) lo = 0xA0;
      // ED 9F BF is U+D7FF; from ED A0 on the surrogates begin.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // The same limits for four bytes: F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // Only the second byte has the narrowed range; later ones take the full 80 to BF. A character
    // cut off by the end of the data counts as invalid.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return i;
      const unsigned char b = s[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

// Pointers obtained from coreGroup or provider must not be used after this, since the vectors they
// point into are replaced.
void ProxiesBridge::setInputs(Inputs in) {
  in_ = std::move(in);
  recompute();
}

const models::Group* ProxiesBridge::coreGroup(const std::string& name) const {
  return models::getGroup(in_.coreGroups, name);
}

const providers::ExternalProvider* ProxiesBridge::provider(const std::string& name) const {
  for (const auto& p : in_.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Also called when testing_ changes, which is not part of the inputs. Each view is stored before
// its signal goes out, so a slot that reads the property gets the new value.
void ProxiesBridge::recompute() {
  const auto shown = state::currentGroupsState(in_.coreGroups, in_.mode).value;
  const auto sorted =
      state::computeSort(in_.appTestUrl, in_.delays, shown, in_.selected, in_.style.sortType);

  QVariantList groups;
  for (const auto& g : sorted) {
    QVariantList members;
    for (const auto& m : g.all) {
      // The member resolved through nested groups, tested against its group's address.
      const auto resolved = state::computeRealSelectedProxyState(m.name, in_.coreGroups, in_.selected);
      const std::string url =
          state::delayTestUrl(resolved, state::realTestUrl(g.testUrl, in_.appTestUrl));
      // Looked up by address and resolved name together, so one node can show different delays in
      // groups with different test addresses. An unknown delay becomes null, which keeps it apart
      // from the negative number of a failed test.
      const auto delay = state::delayEntry(in_.delays, url, resolved.proxyName);
      members.push_back(QVariantMap{
          {"name", q(m.name)},
          {"type", q(m.type)},
          {"desc", q(state::proxyDesc(m, in_.coreGroups, in_.selected))},
          {"delay", delay ? QVariant(double(*delay)) : QVariant()},
          {"pending", in_.pending.count(state::delayTestKey(url, resolved.proxyName)) > 0}});
    }
    // "stored" is the choice as saved, empty when there is none, while "selectedName" is worked
    // out with the core's groups as well. "testing" covers whole-group tests started by testGroup;
    // single members show theirs through "pending".
    groups.push_back(QVariantMap{
        {"name", q(g.name)},
        {"type", nameOf(g.type)},
        {"kind", q(std::string(models::enumText(g.type)))},
        {"icon", q(g.icon)},
        {"testUrl", q(g.testUrl.value_or(""))},
        {"selectedName",
         q(state::selectedProxyName(in_.coreGroups, in_.selected, g.name).value_or("")).trimmed()},
        {"stored", q(state::proxyName(in_.selected, g.name).value_or(""))},
        {"expanded", in_.unfold.contains(g.name)},
        {"testing", testing_.count(g.name) > 0},
        {"members", members}});
  }
  // The remembered group counts only while it is among the shown ones; otherwise the first shown
  // group is current, and with no groups the name is empty.
  QString current;
  if (in_.currentGroupName && models::getGroup(sorted, *in_.currentGroupName)) {
    current = q(*in_.currentGroupName);
  } else if (!sorted.empty()) {
    current = q(sorted.front().name);
  }
  // currentGroup has no signal of its own and notifies through groupsChanged, so a change of
  // either must emit it.
  if (groups != groups_ || current != currentGroup_) {
    groups_ = groups;
    currentGroup_ = current;
    emit groupsChanged();
  }

  const auto& s = in_.style;
  const QVariantMap style{{"type", nameOf(s.type)},
                         {"sortType", nameOf(s.sortType)},
                         {"layout", nameOf(s.layout)},
                         {"cardType", nameOf(s.cardType)},
                         {"iconStyle", nameOf(s.iconStyle)}};
  if (style != style_) {
    style_ = style;
    emit styleChanged();
  }

  QVariantList providers;
  for (const auto& p : in_.providers) {
    QVariant subscription;
    if (p.subscriptionInfo) {
      subscription = QVariantMap{{"upload", double(p.subscriptionInfo->upload)},
                                 {"download", double(p.subscriptionInfo->download)},
                                 {"total", double(p.subscriptionInfo->total)},
                                 {"expire", double(p.subscriptionInfo->expire)}};
    }
    // A time that does not parse stays 0, the same as a provider without one.
    double updateAt = 0;
    if (p.updateAt) {
      const QDateTime at = QDateTime::fromString(q(*p.updateAt), Qt::ISODateWithMs);
      if (at.isValid()) updateAt = double(at.toMSecsSinceEpoch());
    }
    providers.push_back(QVariantMap{{"name", q(p.name)},
                                    {"type", q(p.type)},
                                    {"vehicleType", q(p.vehicleType)},
                                    {"path", q(p.path.value_or(""))},
                                    {"count", double(p.count)},
                                    {"updateAt", updateAt},
                                    {"updating", in_.updating.count(p.updatingKey()) > 0},
                                    {"subscription", subscription}});
  }
  if (providers != providers_) {
    providers_ = providers;
    emit providersChanged();
  }

  const QString node = q(state::computeActiveProxyName(in_.coreGroups, in_.mode, in_.selected));
  QVariant country;
  if (const auto c = state::inferProxyCountry(node.toStdString())) {
    country = QVariantMap{{"flag", q(c->flag)}, {"label", q(c->label)}};
  }
  if (node != nodeName_ || country != nodeCountry_) {
    nodeName_ = node;
    nodeCountry_ = country;
    emit nodeChanged();
  }
}

// The hooks may feed new inputs into this bridge before they return, which replaces the groups
// and providers: what they are given is copied out of in_ first.

void ProxiesBridge::pressProxy(const QString& group, const QString& proxy) {
  const models::Group* g = coreGroup(group.toStdString());
  if (!g) return;
  switch (g->type) {
    case models::GroupType::Selector:
    case models::GroupType::URLTest:
    case models::GroupType::Fallback: {
      const std::string name = g->name;
      const std::string stored = state::proxyName(in_.selected, name).value_or("");
      std::string next = proxy.toStdString();
      // Pressing the pinned member of an automatic group lets the group choose by itself again.
      if (models::isComputedSelected(g->type) && stored == next) next.clear();
      // An empty name is the release. With "A" stored, pressing "A" in a URLTest group sends an
      // empty text, while in a Selector it sends "A" again.
      if (hooks_.changeProxyDebounce) hooks_.changeProxyDebounce(name, next);
      break;
    }
    case models::GroupType::LoadBalance:
    case models::GroupType::Relay:
      if (hooks_.notify) hooks_.notify(qtTrId("notSelectedTip"), QStringLiteral("warning"));
      break;
  }
}

// Does nothing for an unknown group or member. testing_ is not touched, so the group is not shown
// as testing and testGroup stays available.
void ProxiesBridge::testProxy(const QString& group, const QString& proxy) {
  const models::Group* g = coreGroup(group.toStdString());
  if (!g || !hooks_.delayTest) return;
  for (const auto& m : g->all) {
    if (m.name == proxy.toStdString()) {
      std::optional<std::string> url = g->testUrl;
      hooks_.delayTest({m}, std::move(url), [] {});
      // The loop must end here: the hook may have replaced the groups that g and m refer to.
      return;
    }
  }
}

// Also false when the group is unknown or no test hook is set; the caller can take true as a test
// started.
bool ProxiesBridge::testGroup(const QString& group) {
  const std::string name = group.toStdString();
  const models::Group* g = coreGroup(name);
  if (!g || !hooks_.delayTest || testing_.count(name)) return false;
  // Marked before the hook runs, because done may be called during that very call. Marking
  // afterwards would leave the group testing for good and refuse each later test.
  testing_.insert(name);
  recompute();
  QPointer<ProxiesBridge> self(this);
  std::vector<models::Proxy> members = g->all;
  std::optional<std::string> url = g->testUrl;
  hooks_.delayTest(std::move(members), std::move(url), [self, name] {
    if (!self) return;
    self->testing_.erase(name);
    self->recompute();
  });
  return true;
}

// Builds a new set instead of editing the stored one: with A and B open, toggling A sends only B,
// and toggling C sends A, B and C.
void ProxiesBridge::toggleGroup(const QString& group) {
  const std::string name = group.toStdString();
  models::OrderedSet<std::string> next;
  const bool open = in_.unfold.contains(name);
  for (const auto& n : in_.unfold) {
    if (n != name) next.insert(n);
  }
  if (!open) next.insert(name);
  if (hooks_.updateUnfold) hooks_.updateUnfold(std::move(next));
}

// The name is passed on unchecked; recompute falls back to the first group if it is not among the
// shown ones.
void ProxiesBridge::selectGroup(const QString& group) {
  if (hooks_.updateCurrentGroupName) hooks_.updateCurrentGroupName(group.toStdString());
}

bool ProxiesBridge::applyStyleField(models::ProxiesStyleProps& s, const QString& field,
                                    const QString& value) {
  // The enum type is deduced from the member, so a value is looked up only among the names of its
  // own field, and the member keeps its old value when there is no match.
  auto set = [&value](auto& member) {
    using E = std::decay_t<decltype(member)>;
    const auto v = byName<E>(value);
    if (v) member = *v;
    return v.has_value();
  };
  if (field == "type") return set(s.type);
  if (field == "sortType") return set(s.sortType);
  if (field == "layout") return set(s.layout);
  if (field == "cardType") return set(s.cardType);
  if (field == "iconStyle") return set(s.iconStyle);
  return false;
}

void ProxiesBridge::setStyleField(const QString& field, const QString& value) {
  // Starts from the stored style, so the other fields go to the hook unchanged.
  models::ProxiesStyleProps next = in_.style;
  if (applyStyleField(next, field, value) && hooks_.updateStyle) hooks_.updateStyle(next);
}

void ProxiesBridge::fail(const std::string& text) {
  if (hooks_.notify) hooks_.notify(q(text), QStringLiteral("error"));
}

void ProxiesBridge::updateProvider(const QString& name) {
  const providers::ExternalProvider* p = provider(name.toStdString());
  if (!p || p->vehicleType != "HTTP" || !hooks_.updateProvider) return;
  const providers::ExternalProvider copy = *p;
  QPointer<ProxiesBridge> self(this);
  // done carries no result, so the groups are refreshed after a failed update too.
  hooks_.updateProvider(copy, [self] {
    if (self && self->hooks_.updateGroupsDebounce) self->hooks_.updateGroupsDebounce();
  });
}

void ProxiesBridge::sideLoadProvider(const QString& name) {
  const providers::ExternalProvider* p = provider(name.toStdString());
  if (!p || !hooks_.pickFile) return;
  QPointer<ProxiesBridge> self(this);
  // The provider is copied into the callback because new inputs may arrive while the picker is
  // open.
  hooks_.pickFile(hooks_.downloadsFolder, [self, copy = *p](const QString& path) {
    if (self) self->sideLoadFile(copy, path);
  });
}

// Reads, checks, replaces the provider's file and only then hands the content to the core. Each
// way out asks for a group refresh, even when no file was picked; after a hand-over the refresh
// waits for the core's answer.
void ProxiesBridge::sideLoadFile(const providers::ExternalProvider& p, const QString& path) {
  auto refresh = [this] {
    if (hooks_.updateGroupsDebounce) hooks_.updateGroupsDebounce();
  };
  if (path.isEmpty() || !p.path || p.path->empty()) return refresh();
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) {
    fail(in.errorString().toStdString());
    return refresh();
  }
  const QByteArray bytes = in.readAll();
  // Checked before anything is written: a file the core cannot take must not replace the
  // provider's file that the core still serves from.
  if (const auto at = invalidUtf8At(bytes)) {
    fail("Invalid UTF-8 data at byte " + std::to_string(*at));
    return refresh();
  }
  const QString target = q(*p.path);
  // QSaveFile does not create missing folders. If this fails, the open below fails and reports it.
  QDir().mkpath(QFileInfo(target).absolutePath());
  QSaveFile out(target);
  // The order matters: commit is reached only after a complete write. Until then the old file
  // stays in place, and an uncommitted QSaveFile discards its temporary file.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
    fail(out.errorString().toStdString());
    return refresh();
  }
  if (!hooks_.sideLoad) return refresh();
  QPointer<ProxiesBridge> self(this);
  hooks_.sideLoad(p, bytes.toStdString(), [self](const std::string& error) {
    if (!self) return;
    if (!error.empty()) self->fail(error);
    if (self->hooks_.updateGroupsDebounce) self->hooks_.updateGroupsDebounce();
  });
}

QVariantMap ProxiesBridge::delayText(double delay) const {
  const auto t = screens::delayText(int64_t(delay));
  return {{"text", q(t.text)}, {"color", QColor(QRgb(t.rgb))}};
}

// Only a negative delay, a failed test, goes further than the plain text. The first failure for a
// host starts a lookup and returns the usual text; when the answer is stored, resolveRevision
// grows, the binding calls again and finds it in resolves_.
QVariantMap ProxiesBridge::delayTextFor(double delay, const QString& group, int) {
  if (delay >= 0) return delayText(delay);
  std::string url = in_.appTestUrl;
  if (const auto* g = coreGroup(group.toStdString()); g && g->testUrl && !g->testUrl->empty()) {
    url = *g->testUrl;
  }
  const QString host = QUrl(QString::fromStdString(url)).host();
  if (host.isEmpty()) return delayText(delay);
  auto known = resolves_.find(host);
  if (known == resolves_.end()) {
    if (host.endsWith(QLatin1String(".invalid")) || host == QLatin1String("invalid")) {
      // Stored without a lookup and used in this same call, so no signal is needed.
      known = resolves_.emplace(host, false).first;
    } else {
      // insert reports false while a lookup of this host is running, so many cards asking at once
      // share one.
      if (looking_.insert(host).second) {
        // With this as the context object, Qt drops the callback when the bridge is destroyed,
        // which is why the plain pointer is enough here.
        QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) {
          looking_.erase(host);
          resolves_[host] = info.error() == QHostInfo::NoError && !info.addresses().isEmpty();
          ++resolveRevision_;
          emit resolvedChanged();
        });
      }
      return delayText(delay);
    }
  }
  // The host resolves, so the test failed for another reason and the usual text stands.
  if (known->second) return delayText(delay);
  const auto t = screens::delayText(int64_t(delay));
  return {{"text", qtTrId("testUrlUnresolved").arg(host)}, {"color", QColor(QRgb(t.rgb))}};
}

QString ProxiesBridge::updatedText(double updateAtMs, double nowMs) const {
  using namespace std::chrono;
  const common::WallTime at{milliseconds(int64_t(updateAtMs))};
  const common::WallTime now =
      nowMs > 0 ? common::WallTime{milliseconds(int64_t(nowMs))} : system_clock::now();
  // Translates the keys getLastUpdateTimeDesc asks for. The first argument must be a decimal
  // number, as it picks the plural form: "minutesAgo" with "5" gives n = 5. Without arguments n is
  // -1, Qt's value for no plural. A key not listed is read as years.
  const common::Messages messages = [](std::string_view key, const std::vector<std::string>& a) {
    const int n = a.empty() ? -1 : std::stoi(a.front());
    if (key == "unknown") return qtTrId("unknown").toStdString();
    if (key == "justNow") return qtTrId("justNow").toStdString();
    if (key == "minutesAgo") return qtTrId("minutesAgo", n).toStdString();
    if (key == "hoursAgo") return qtTrId("hoursAgo", n).toStdString();
    if (key == "daysAgo") return qtTrId("daysAgo", n).toStdString();
    if (key == "monthsAgo") return qtTrId("monthsAgo", n).toStdString();
    return qtTrId("yearsAgo", n).toStdString();
  };
  return q(common::getLastUpdateTimeDesc(at, messages, now));
}

}  // namespace velora::ui
