// Painted items of the kit: superellipse boxes (cards, chips, rows), the input border with its
// notch, the Material shapes behind empty-state pictures and the recoloured pictures.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>

#include "app/widgets/geometry.h"

namespace velora::widgets {

class SuperellipseRect : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color MEMBER color_ WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor borderColor MEMBER borderColor_ WRITE setBorderColor NOTIFY changed)
  Q_PROPERTY(double borderWidth MEMBER borderWidth_ WRITE setBorderWidth NOTIFY changed)
  // `radius` sets all four corners; the corner properties override it one by one when >= 0.
  Q_PROPERTY(double radius MEMBER radius_ WRITE setRadius NOTIFY changed)
  Q_PROPERTY(double topLeftRadius MEMBER tl_ WRITE setTopLeftRadius NOTIFY changed)
  Q_PROPERTY(double topRightRadius MEMBER tr_ WRITE setTopRightRadius NOTIFY changed)
  Q_PROPERTY(double bottomRightRadius MEMBER br_ WRITE setBottomRightRadius NOTIFY changed)
  Q_PROPERTY(double bottomLeftRadius MEMBER bl_ WRITE setBottomLeftRadius NOTIFY changed)
 public:
  explicit SuperellipseRect(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  void setColor(const QColor& c);
  void setBorderColor(const QColor& c);
  void setBorderWidth(double w);
  void setRadius(double r);
  void setTopLeftRadius(double r);
  void setTopRightRadius(double r);
  void setBottomRightRadius(double r);
  void setBottomLeftRadius(double r);
  CornerRadii radii() const;

 signals:
  void changed();

 private:
  template <class T>
  void set(T& field, const T& v);
  QColor color_ = Qt::transparent;
  QColor borderColor_ = Qt::transparent;
  double borderWidth_ = 0;
  double radius_ = 16;
  double tl_ = -1, tr_ = -1, br_ = -1, bl_ = -1;
};

// The outline of a text field: a superellipse stroked inside the box, with a notch in its top
// edge for the floating label.
class InputBorder : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY colorChanged)
  Q_PROPERTY(double borderWidth MEMBER width_ NOTIFY borderWidthChanged)
  Q_PROPERTY(double radius MEMBER radius_ NOTIFY radiusChanged)
  Q_PROPERTY(double gapInset MEMBER gapInset_ NOTIFY gapInsetChanged)
  // Negative gapStart: no floating label.
  Q_PROPERTY(double gapStart MEMBER gapStart_ NOTIFY gapStartChanged)
  Q_PROPERTY(double gapExtent MEMBER gapExtent_ NOTIFY gapExtentChanged)
  Q_PROPERTY(double gapPercentage MEMBER gapPercentage_ NOTIFY gapPercentageChanged)
  Q_PROPERTY(bool rightToLeft MEMBER rtl_ NOTIFY rightToLeftChanged)
 public:
  explicit InputBorder(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  // The notch cut out of the outline in item coordinates, or an empty rectangle.
  Q_INVOKABLE QRectF notch() const;

 signals:
  void colorChanged();
  void borderWidthChanged();
  void radiusChanged();
  void gapInsetChanged();
  void gapStartChanged();
  void gapExtentChanged();
  void gapPercentageChanged();
  void rightToLeftChanged();

 private:
  QColor color_ = Qt::gray;
  double width_ = 1;
  double radius_ = 16;
  double gapInset_ = 4;
  double gapStart_ = -1;
  double gapExtent_ = 0;
  double gapPercentage_ = 0;
  bool rtl_ = false;
};

class MaterialShapeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int shape MEMBER shape_ NOTIFY shapeChanged)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY colorChanged)
  Q_PROPERTY(double angle MEMBER rotation_ NOTIFY angleChanged)
 public:
  explicit MaterialShapeItem(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
 signals:
  void shapeChanged();
  void colorChanged();
  void angleChanged();

 private:
  int shape_ = 0;
  QColor color_ = Qt::gray;
  double rotation_ = 0;
};

// An SVG asset drawn with the four picture colours replaced by the theme's roles.
class IllustrationImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source MEMBER source_ NOTIFY sourceChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY sourceChanged)
 public:
  explicit IllustrationImage(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  bool valid() const;
 signals:
  void sourceChanged();

 private:
  QString source_;
  mutable QString loadedFrom_;
  mutable QByteArray svg_;
};

}  // namespace velora::widgets
