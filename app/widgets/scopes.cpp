#include "app/widgets/scopes.h"

namespace velora::widgets {

ScopeLookup::ScopeLookup(QObject* attachee, const QMetaObject* scopeType, const char* property,
                         QVariant fallback)
    : type_(scopeType),
      property_(property),
      fallback_(std::move(fallback)),
      value_(fallback_),
      item_(qobject_cast<QQuickItem*>(attachee)) {
  resolve();
}

void ScopeLookup::resolve() {
  for (const auto& c : watches_) disconnect(c);
  watches_.clear();
  scope_ = nullptr;
  // Watch every link of the chain: a new parent anywhere may bring a nearer scope.
  for (QQuickItem* p = item_; p; p = p->parentItem()) {
    if (p != item_ && type_->cast(p)) {
      scope_ = p;
      const QMetaObject* mo = p->metaObject();
      QMetaProperty prop = mo->property(mo->indexOfProperty(property_));
      if (prop.hasNotifySignal()) {
        static const QMetaMethod slot =
            staticMetaObject.method(staticMetaObject.indexOfSlot("refresh()"));
        watches_.append(connect(p, prop.notifySignal(), this, slot));
      }
      break;
    }
    watches_.append(connect(p, &QQuickItem::parentChanged, this, [this] { resolve(); }));
  }
  refresh();
}

void ScopeLookup::refresh() {
  QVariant next = scope_ ? scope_->property(property_) : fallback_;
  if (next != value_) {
    value_ = next;
    emit valueChanged();
  }
}

#define VELORA_SCOPE(Scope, Attached, member, setter, signal, prop, fallback)            \
  void Scope::setter(decltype(member) v) {                                               \
    if (v == member) return;                                                             \
    member = v;                                                                          \
    emit signal();                                                                       \
  }                                                                                      \
  Attached* Scope::qmlAttachedProperties(QObject* obj) { return new Attached(obj); }     \
  Attached::Attached(QObject* obj)                                                       \
      : QObject(obj), lookup_(obj, &Scope::staticMetaObject, prop, QVariant(fallback)) { \
    connect(&lookup_, &ScopeLookup::valueChanged, this, &Attached::signal);              \
  }

VELORA_SCOPE(ItemPositionProvider, ItemPositionProviderAttached, position_, setPosition,
             positionChanged, "position", 0)
VELORA_SCOPE(BottomInsetScope, BottomInsetScopeAttached, value_, setValue, valueChanged, "value",
             0.0)
VELORA_SCOPE(PageActivityScope, PageActivityScopeAttached, active_, setActive, activeChanged,
             "active", true)
VELORA_SCOPE(CommonScaffoldFabExtendedProvider, FabExtendedAttached, extended_, setExtended,
             extendedChanged, "extended", true)
#undef VELORA_SCOPE

SheetProviderAttached* SheetProvider::qmlAttachedProperties(QObject* obj) {
  return new SheetProviderAttached(obj);
}

SheetProviderAttached::SheetProviderAttached(QObject* obj)
    : QObject(obj), lookup_(obj, &SheetProvider::staticMetaObject, "type", QVariant(0)) {
  connect(&lookup_, &ScopeLookup::valueChanged, this, &SheetProviderAttached::typeChanged);
}

}  // namespace velora::widgets
