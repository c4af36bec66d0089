// Scopes: items that hand a value down the item tree. Any item reads the value of its nearest
// enclosing scope through the scope type's attached property (for example
// `BottomInsetScope.value`), and is told of a change only when the value differs. Without an
// enclosing scope the attached property holds the scope type's default.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>

namespace velora::widgets {

// Finds the nearest ancestor item of one scope type and follows changes of the item chain and of
// the scope's value.
class ScopeLookup : public QObject {
  Q_OBJECT
 public:
  // property: the scope's value property; its notify signal (if any) is followed.
  ScopeLookup(QObject* attachee, const QMetaObject* scopeType, const char* property,
              QVariant fallback);
  QVariant value() const { return value_; }
  QQuickItem* scope() const { return scope_; }

 signals:
  void valueChanged();

 private:
  void resolve();
  Q_SLOT void refresh();
  const QMetaObject* type_;
  const char* property_;
  QVariant fallback_;
  QVariant value_;
  QPointer<QQuickItem> item_;
  QPointer<QQuickItem> scope_;
  QList<QMetaObject::Connection> watches_;
};

class ItemPositionProviderAttached;

// ItemPosition of a row of a section: None, Start, Middle, End, StartAndEnd (the numbering of
// Geometry's Position).
class ItemPositionProvider : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(ItemPositionProviderAttached)
  Q_PROPERTY(int position READ position WRITE setPosition NOTIFY positionChanged)
 public:
  using QQuickItem::QQuickItem;
  int position() const { return position_; }
  void setPosition(int p);
  static ItemPositionProviderAttached* qmlAttachedProperties(QObject* obj);
 signals:
  void positionChanged();

 private:
  int position_ = 0;
};

class ItemPositionProviderAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int position READ position NOTIFY positionChanged)
 public:
  explicit ItemPositionProviderAttached(QObject* obj);
  int position() const { return lookup_.value().toInt(); }
 signals:
  void positionChanged();

 private:
  ScopeLookup lookup_;
};

class BottomInsetScopeAttached;

class BottomInsetScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(BottomInsetScopeAttached)
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
 public:
  using QQuickItem::QQuickItem;
  double value() const { return value_; }
  void setValue(double v);
  static BottomInsetScopeAttached* qmlAttachedProperties(QObject* obj);
 signals:
  void valueChanged();

 private:
  double value_ = 0;
};

class BottomInsetScopeAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
 public:
  explicit BottomInsetScopeAttached(QObject* obj);
  double value() const { return lookup_.value().toDouble(); }
 signals:
  void valueChanged();

 private:
  ScopeLookup lookup_;
};

class PageActivityScopeAttached;

class PageActivityScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(PageActivityScopeAttached)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
 public:
  using QQuickItem::QQuickItem;
  bool active() const { return active_; }
  void setActive(bool a);
  static PageActivityScopeAttached* qmlAttachedProperties(QObject* obj);
 signals:
  void activeChanged();

 private:
  bool active_ = true;
};

class PageActivityScopeAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)
 public:
  explicit PageActivityScopeAttached(QObject* obj);
  bool active() const { return lookup_.value().toBool(); }
 signals:
  void activeChanged();

 private:
  ScopeLookup lookup_;
};

class FabExtendedAttached;

class CommonScaffoldFabExtendedProvider : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(FabExtendedAttached)
  Q_PROPERTY(bool extended READ extended WRITE setExtended NOTIFY extendedChanged)
 public:
  using QQuickItem::QQuickItem;
  bool extended() const { return extended_; }
  void setExtended(bool e);
  static FabExtendedAttached* qmlAttachedProperties(QObject* obj);
 signals:
  void extendedChanged();

 private:
  bool extended_ = true;
};

class FabExtendedAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool extended READ extended NOTIFY extendedChanged)
 public:
  explicit FabExtendedAttached(QObject* obj);
  bool extended() const { return lookup_.value().toBool(); }
 signals:
  void extendedChanged();

 private:
  ScopeLookup lookup_;
};

class SheetProviderAttached;

// The kind of sheet the content is shown in: Page (no sheet), BottomSheet, SideSheet. It is set
// once when the sheet is shown and not changed while it is open.
class SheetProvider : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(SheetProviderAttached)
  Q_PROPERTY(SheetType type READ type WRITE setType NOTIFY typeChanged)
 public:
  enum SheetType { Page, BottomSheet, SideSheet };
  Q_ENUM(SheetType)
  using QQuickItem::QQuickItem;
  SheetType type() const { return type_; }
  void setType(SheetType t) {
    if (t == type_) return;
    type_ = t;
    emit typeChanged();
  }
  static SheetProviderAttached* qmlAttachedProperties(QObject* obj);
 signals:
  // Only while the sheet is being built: a shown sheet keeps its type.
  void typeChanged();

 private:
  SheetType type_ = Page;
};

class SheetProviderAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int type READ type NOTIFY typeChanged)
 public:
  explicit SheetProviderAttached(QObject* obj);
  int type() const { return lookup_.value().toInt(); }
 signals:
  void typeChanged();

 private:
  ScopeLookup lookup_;
};

}  // namespace velora::widgets
