/*
 * Draws four Qt Quick items with QPainter: a filled and bordered superellipse, an input outline
 * with a gap, a rotated shape and a recoloured SVG. The constructors tie change signals to
 * update(), which schedules a repaint, so a setter only has to store its value and signal.
 * Geometry is worked out anew in each paint() from the current size and fields; just the
 * illustration keeps loaded data between paints.
 */
#include "app/widgets/items.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QTransform>

#include "app/widgets/theme.h"

namespace velora::widgets {

SuperellipseRect::SuperellipseRect(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &SuperellipseRect::changed, this, [this] { update(); });
}

// Equal values return before the signal, so assigning the same value again costs no repaint.
template <class T>
void SuperellipseRect::set(T& field, const T& v) {
  if (field == v) return;
  field = v;
  emit changed();
}

void SuperellipseRect::setColor(const QColor& c) { set(color_, c); }
void SuperellipseRect::setBorderColor(const QColor& c) { set(borderColor_, c); }
void SuperellipseRect::setBorderWidth(double w) { set(borderWidth_, w); }
void SuperellipseRect::setRadius(double r) { set(radius_, r); }
void SuperellipseRect::setTopLeftRadius(double r) { set(tl_, r); }
void SuperellipseRect::setTopRightRadius(double r) { set(tr_, r); }
void SuperellipseRect::setBottomRightRadius(double r) { set(br_, r); }
void SuperellipseRect::setBottomLeftRadius(double r) { set(bl_, r); }

CornerRadii SuperellipseRect::radii() const {
  // A negative corner falls back to the common radius, while 0 is a real square corner: with
  // radius_ 12, tl_ 0 and tr_ -1 the result starts 0, 12.
  auto pick = [this](double corner) { return corner >= 0 ? corner : radius_; };
  return {pick(tl_), pick(tr_), pick(br_), pick(bl_)};
}

void SuperellipseRect::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the path, so the box shrinks by half the border to keep the stroke
  // inside the item: at width 100 and border 2 the path runs from 1 to 99 and the stroke covers 0
  // to 100. A fully transparent border counts as none, and the fill then takes the whole item.
  const double half = borderWidth_ > 0 && borderColor_.alpha() > 0 ? borderWidth_ / 2 : 0;
  QRectF box(half, half, width() - 2 * half, height() - 2 * half);
  QPainterPath path = superellipsePath(box, radii());
  painter->setPen(half > 0 ? QPen(borderColor_, borderWidth_) : QPen(Qt::NoPen));
  painter->setBrush(color_);
  painter->drawPath(path);
}

InputBorder::InputBorder(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The properties have separate signals; one that alters the drawing needs its own connection
  // here, or the old picture stays until something else repaints.
  connect(this, &InputBorder::colorChanged, this, [this] { update(); });
  connect(this, &InputBorder::borderWidthChanged, this, [this] { update(); });
  connect(this, &InputBorder::radiusChanged, this, [this] { update(); });
  connect(this, &InputBorder::gapInsetChanged, this, [this] { update(); });
  connect(this, &InputBorder::gapStartChanged, this, [this] { update(); });
  connect(this, &InputBorder::gapExtentChanged, this, [this] { update(); });
  connect(this, &InputBorder::gapPercentageChanged, this, [this] { update(); });
  connect(this, &InputBorder::rightToLeftChanged, this, [this] { update(); });
}

QRectF InputBorder::notch() const {
  QRectF outline(width_ / 2, width_ / 2, width() - width_, height() - width_);
  std::optional<Notch> n;
  // A negative gapStart_ means no gap is requested.
  if (gapStart_ >= 0) n = Notch{gapStart_, gapExtent_, gapPercentage_, rtl_};
  auto r = notchRect(outline, width_, gapInset_, CornerRadii::all(radius_), n);
  return r.value_or(QRectF());
}

void InputBorder::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // Must stay equal to the outline in notch(), or the gap would be cut away from the stroke.
  QRectF outline(width_ / 2, width_ / 2, width() - width_, height() - width_);
  const QRectF cut = notch();
  if (!cut.isEmpty()) {
    QPainterPath clip;
    clip.addRect(boundingRect().adjusted(-width_, -width_, width_, width_));
    QPainterPath hole;
    hole.addRect(cut);
    // The outline remains one closed path; the gap comes from clipping, so the clip has to be set
    // before drawPath.
    painter->setClipPath(clip.subtracted(hole));
  }
  painter->setPen(QPen(color_, width_));
  painter->setBrush(Qt::NoBrush);
  painter->drawPath(superellipsePath(outline, CornerRadii::all(radius_)));
}

MaterialShapeItem::MaterialShapeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &MaterialShapeItem::shapeChanged, this, [this] { update(); });
  connect(this, &MaterialShapeItem::colorChanged, this, [this] { update(); });
  connect(this, &MaterialShapeItem::angleChanged, this, [this] { update(); });
}

void MaterialShapeItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  QTransform t;
  // QTransform applies the last call first: points are scaled, then rotated about the origin, then
  // moved to the centre. In a 100 by 60 item at angle 0, point (1, 0) lands on (80, 30).
  t.translate(width() / 2, height() / 2);
  t.rotate(rotation_);
  t.scale(side / 2, side / 2);
  QPolygonF poly = t.map(materialShapePolygon(MaterialShape(std::clamp(shape_, 0, 11))));
  painter->setPen(Qt::NoPen);
  painter->setBrush(color_);
  painter->drawPolygon(poly);
}

IllustrationImage::IllustrationImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &IllustrationImage::sourceChanged, this, [this] { update(); });
}

bool IllustrationImage::valid() const {
  if (loadedFrom_ != source_) {
    // Recorded before the file is opened, so a failed load is remembered too and not retried until
    // the source changes.
    loadedFrom_ = source_;
    // Dropping three characters turns "qrc:/a.svg" into ":/a.svg", the form QFile opens.
    QString path = source_.startsWith(QStringLiteral("qrc:")) ? source_.mid(3) : source_;
    QFile f(path);
    svg_ =
        f.open(QIODevice::ReadOnly) ? recolorSvg(f.readAll(), ColorScheme::dark()) : QByteArray();
  }
  return !svg_.isEmpty();
}

void IllustrationImage::paint(QPainter* painter) {
  if (!valid()) return;
  QSvgRenderer renderer(svg_);
  QSizeF size = renderer.defaultSize();
  // The smaller ratio fits the whole picture without distortion: a 200 by 100 SVG in a 100 by 100
  // item gets 0.5 and is drawn 100 by 50, starting at y 25.
  double s = std::min(width() / size.width(), height() / size.height());
  QRectF target((width() - size.width() * s) / 2, (height() - size.height() * s) / 2,
                size.width() * s, size.height() * s);
  renderer.render(painter, target);
}

}  // namespace velora::widgets
