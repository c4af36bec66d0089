// The kit's singletons as QML sees them: Theme (colour roles and text styles), Motion (curves,
// durations, transition values), Measure (text overflow), Geometry and FocusTraversal.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointF>
#include <QQuickItem>
#include <QRectF>
#include <QVariantMap>

#include "app/widgets/measure.h"
#include "app/widgets/theme.h"

class QJSEngine;
class QQmlEngine;

namespace velora::widgets {

class KitEnvironment;

#define VELORA_ROLE(name)                    \
  Q_PROPERTY(QColor name READ name CONSTANT) \
  QColor name() const { return scheme_.name; }

class ThemeObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
  VELORA_ROLE(primary)
  VELORA_ROLE(onPrimary)
  VELORA_ROLE(primaryContainer)
  VELORA_ROLE(onPrimaryContainer)
  VELORA_ROLE(inversePrimary)
  VELORA_ROLE(secondary)
  VELORA_ROLE(onSecondary)
  VELORA_ROLE(secondaryContainer)
  VELORA_ROLE(onSecondaryContainer)
  VELORA_ROLE(tertiary)
  VELORA_ROLE(onTertiary)
  VELORA_ROLE(tertiaryContainer)
  VELORA_ROLE(onTertiaryContainer)
  VELORA_ROLE(error)
  VELORA_ROLE(onError)
  VELORA_ROLE(errorContainer)
  VELORA_ROLE(onErrorContainer)
  VELORA_ROLE(background)
  VELORA_ROLE(onBackground)
  VELORA_ROLE(surface)
  VELORA_ROLE(onSurface)
  VELORA_ROLE(onSurfaceVariant)
  VELORA_ROLE(surfaceContainerLowest)
  VELORA_ROLE(surfaceContainerLow)
  VELORA_ROLE(surfaceContainer)
  VELORA_ROLE(surfaceContainerHigh)
  VELORA_ROLE(surfaceContainerHighest)
  VELORA_ROLE(outline)
  VELORA_ROLE(outlineVariant)
  VELORA_ROLE(scrim)
  VELORA_ROLE(inverseSurface)
  VELORA_ROLE(onInverseSurface)
  // Text styles of the type scale (pixel sizes, weights).
  Q_PROPERTY(QFont labelSmall READ labelSmall CONSTANT)
  Q_PROPERTY(QFont labelMedium READ labelMedium CONSTANT)
  Q_PROPERTY(QFont labelLarge READ labelLarge CONSTANT)
  Q_PROPERTY(QFont bodySmall READ bodySmall CONSTANT)
  Q_PROPERTY(QFont bodyMedium READ bodyMedium CONSTANT)
  Q_PROPERTY(QFont bodyLarge READ bodyLarge CONSTANT)
  Q_PROPERTY(QFont titleSmall READ titleSmall CONSTANT)
  Q_PROPERTY(QFont titleMedium READ titleMedium CONSTANT)
  Q_PROPERTY(QFont titleLarge READ titleLarge CONSTANT)
  Q_PROPERTY(QString emojiFontFamily READ emojiFontFamily CONSTANT)
  Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
 public:
  explicit ThemeObject(QObject* parent = nullptr);

  QFont labelSmall() const { return font(11, QFont::Medium); }
  QFont labelMedium() const { return font(12, QFont::Medium); }
  QFont labelLarge() const { return font(14, QFont::Medium); }
  QFont bodySmall() const { return font(12, QFont::Normal); }
  QFont bodyMedium() const { return font(14, QFont::Normal); }
  QFont bodyLarge() const { return font(16, QFont::Normal); }
  QFont titleSmall() const { return font(14, QFont::Medium); }
  QFont titleMedium() const { return font(16, QFont::Medium); }
  QFont titleLarge() const { return font(22, QFont::Normal); }
  QString emojiFontFamily() const;
  QString iconFontFamily() const { return QStringLiteral("Icons"); }

  // The colour with its alpha replaced.
  Q_INVOKABLE QColor alpha(const QColor& color, double a) const { return withAlpha(color, a); }
  // {background, foreground, border, borderWidth, icon} of a card; type 0 plain, 1 filled.
  Q_INVOKABLE QVariantMap cardColors(int type, bool selected, bool hovered, bool focused,
                                     bool pressed) const;
  // Text with its colour at alpha 0.8 / weight 700.
  Q_INVOKABLE QFont bold(QFont f) const {
    f.setWeight(QFont::Bold);
    return f;
  }
  Q_INVOKABLE QFont weight(QFont f, int w) const {
    f.setWeight(QFont::Weight(w));
    return f;
  }

  const ColorScheme& scheme() const { return scheme_; }

 private:
  static QFont font(int px, QFont::Weight weight);
  ColorScheme scheme_;
};

#undef VELORA_ROLE

class MotionObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Motion)
  QML_SINGLETON
  Q_PROPERTY(bool disableAnimations READ disableAnimations WRITE setDisableAnimations NOTIFY
                 disableAnimationsChanged)
  Q_PROPERTY(int sideSheetForward READ sideSheetForward CONSTANT)
  Q_PROPERTY(int sideSheetReverse READ sideSheetReverse CONSTANT)
  Q_PROPERTY(int popupRoute READ popupRoute CONSTANT)
  Q_PROPERTY(int commonRouteReverse READ commonRouteReverse CONSTANT)
  Q_PROPERTY(int commonDesktopRouteReverse READ commonDesktopRouteReverse CONSTANT)
 public:
  enum CurveName {
    Linear,
    Ease,
    EaseIn,
    EaseOut,
    EaseInOut,
    EaseOutBack,
    Legacy,
    LegacyAccelerate,
    LegacyDecelerate,
    Standard,
    StandardAccelerate,
    StandardDecelerate,
    EmphasizedAccelerate,
    EmphasizedDecelerate
  };
  Q_ENUM(CurveName)

  explicit MotionObject(KitEnvironment* env, QObject* parent = nullptr);
  static MotionObject* create(QQmlEngine* qml, QJSEngine*);

  bool disableAnimations() const;
  void setDisableAnimations(bool on);
  int sideSheetForward() const;
  int sideSheetReverse() const;
  int popupRoute() const;
  int commonRouteReverse() const;
  int commonDesktopRouteReverse() const;

  Q_INVOKABLE int duration(int ms) const;
  Q_INVOKABLE double curve(int name, double t) const;
  Q_INVOKABLE double flippedCurve(int name, double t) const;
  Q_INVOKABLE double interval(double begin, double end, double t, int name = Linear) const;
  // {opacity, dx, dy}
  Q_INVOKABLE QVariantMap fadeSlideEnter(double t, double distance, bool horizontal) const;
  // {opacity, scale}
  Q_INVOKABLE QVariantMap fadeScaleEnter(double t) const;
  // {opacity, scale, slideY}
  Q_INVOKABLE QVariantMap popupEnter(double t) const;
  // The loading indicator's morph spring at a time in seconds; its end once it is done.
  Q_INVOKABLE double loadingSpring(double seconds) const;

 signals:
  void disableAnimationsChanged();

 private:
  KitEnvironment* env_;
};

class MeasureObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Measure)
  QML_SINGLETON
  Q_PROPERTY(double textScale READ textScale NOTIFY textScaleChanged)
 public:
  explicit MeasureObject(QObject* parent = nullptr) : QObject(parent) {}

  double textScale() const { return measure_.textScale(); }
  // Rebinds the measurer to a text scale (clamped to 0.8 .. 1.4); earlier answers are dropped.
  Q_INVOKABLE void of(double textScale);
  Q_INVOKABLE bool computeTextIsOverflow(const QString& text, const QFont& style, int maxLines,
                                         double maxWidth);
  Q_INVOKABLE double lineHeight(const QFont& style) { return measure_.lineHeight(style); }
  // Spans for EmojiText: [{text, emoji}].
  Q_INVOKABLE QVariantList emojiRuns(const QString& text) const;
  Q_INVOKABLE int layouts() const { return measure_.layouts(); }

 signals:
  void textScaleChanged();

 private:
  Measure measure_;
};

class GeometryObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Geometry)
  QML_SINGLETON
 public:
  enum Position { None, Start, Middle, End, StartAndEnd };
  Q_ENUM(Position)
  enum ScrollBehavior { BaseScroll, ShowBarScroll, HiddenBarScroll };
  Q_ENUM(ScrollBehavior)

  explicit GeometryObject(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE QRectF popupRect(double areaWidth, double areaHeight, const QRectF& anchor,
                               double menuWidth, double menuHeight, double insetLeft = 0,
                               double insetTop = 0, double insetRight = 0,
                               double insetBottom = 0) const;
  Q_INVOKABLE int positionInSection(int index, int count) const;
  // The input border between two states at t: {color, width, radius, gapInset}.
  Q_INVOKABLE QVariantMap inputBorder(const QColor& fromColor, double fromWidth, double fromRadius,
                                      double fromInset, const QColor& toColor, double toWidth,
                                      double toRadius, double toInset, double t) const;
  // Whether a scrollable gets the kit's scrollbar under a behaviour, on this platform.
  Q_INVOKABLE bool showsScrollBar(int behavior, bool vertical) const;
  Q_INVOKABLE double rowTopRadius(int position) const;
  Q_INVOKABLE double rowBottomRadius(int position) const;
  Q_INVOKABLE bool rowHasDivider(int position) const;
  // Asset of picture n of the empty states, its shape and the theme role of the shape.
  Q_INVOKABLE QString illustrationAsset(int n) const;
  Q_INVOKABLE int illustrationShape(int n) const;
  Q_INVOKABLE QString illustrationShapeRole(int n) const;
  // Adaptive sizes for a text scale s: ap = v * ((s - 1) * 0.5 + 1), mAp scales down only.
  Q_INVOKABLE double ap(double v, double s) const { return v * ((s - 1) * 0.5 + 1); }
  Q_INVOKABLE double mAp(double v, double s) const { return v * std::min(1.0, (s - 1) * 0.5 + 1); }
};

class FocusTraversal : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  enum Direction { Up, Down, Left, Right };
  Q_ENUM(Direction)

  explicit FocusTraversal(QObject* parent = nullptr) : QObject(parent) {}
  // Moves focus from the focused item in a direction: first within its focus scope by
  // geometry; when nothing lies that way, to the next (down, right) or previous (up, left)
  // control of the enclosing scope, unless that scope is the window's root. Answers whether
  // focus moved.
  Q_INVOKABLE bool move(QQuickItem* focused, int direction) const;
  // Right-arrow hand-over of a card: focus moves to the next control unless it sits inside an
  // icon button (an item whose `iconButton` property is true). Answers whether focus moved.
  Q_INVOKABLE bool handOver(QQuickItem* focused, QQuickItem* within) const;
};

}  // namespace velora::widgets
