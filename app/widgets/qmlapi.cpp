/*
 * Gives QML access to the kit's C++ functions through thin objects that turn structs into maps and
 * integers into enums. Integers are mostly clamped to the enum's range before the cast, so a stray
 * number from QML still selects a defined case. The theme holds a colour scheme, the motion object
 * borrows the engine's environment, and the measure object owns its caches. Focus traversal
 * differs from the rest: it reads the live item tree and moves the active focus, returning whether
 * it succeeded so that the caller can act on a refusal.
 */
#include "app/widgets/qmlapi.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>

#include "app/widgets/environment.h"
#include "app/widgets/geometry.h"
#include "app/widgets/motion.h"

namespace velora::widgets {

// ---- Theme

ThemeObject::ThemeObject(QObject* parent) : QObject(parent), scheme_(ColorScheme::dark()) {}

QFont ThemeObject::font(int px, QFont::Weight weight) {
  QFont f;
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

QString ThemeObject::emojiFontFamily() const {
  // The pictures of emoji come from the font registered as "Twemoji" when the application ships
  // one; otherwise from the system's colour emoji font.
  static const QString family = [] {
    // Looked up once per process, on the first call, so an emoji font has to be registered before
    // that to be found.
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Twemoji", "Noto Color Emoji"}) {
      if (families.contains(QString::fromLatin1(name))) return QString::fromLatin1(name);
    }
    return QStringLiteral("Twemoji");
  }();
  return family;
}

QVariantMap ThemeObject::cardColors(int type, bool selected, bool hovered, bool focused,
                                    bool pressed) const {
  // Type 1 selects the filled card; any other number gives the plain one.
  CardColors c = widgets::cardColors(scheme_, type == 1 ? CardType::filled : CardType::plain,
                                     selected, {hovered, focused, pressed});
  return {{"background", c.background},
          {"foreground", c.foreground},
          {"border", c.border.isValid() ? c.border : QColor(Qt::transparent)},
          {"borderWidth", c.borderWidth},
          {"icon", c.icon}};
}

// ---- Motion

MotionObject::MotionObject(KitEnvironment* env, QObject* parent) : QObject(parent), env_(env) {
  // Relays the environment's signal, so QML bindings also follow a change made from C++ or through
  // another object.
  connect(env_, &KitEnvironment::disableAnimationsChanged, this,
          &MotionObject::disableAnimationsChanged);
}

MotionObject* MotionObject::create(QQmlEngine* qml, QJSEngine*) {
  // The environment has to be attached to the engine, as installKit does, before QML first asks
  // for this object: the constructor connects to it and the getters dereference it.
  return new MotionObject(KitEnvironment::ofEngine(qml));
}

bool MotionObject::disableAnimations() const { return env_->disableAnimations(); }
void MotionObject::setDisableAnimations(bool on) { env_->setDisableAnimations(on); }
int MotionObject::sideSheetForward() const { return kSideSheetForwardMs; }
int MotionObject::sideSheetReverse() const { return kSideSheetReverseMs; }
int MotionObject::popupRoute() const { return kPopupRouteMs; }
int MotionObject::commonRouteReverse() const { return kCommonRouteReverseMs; }
int MotionObject::commonDesktopRouteReverse() const { return kCommonDesktopRouteReverseMs; }

int MotionObject::duration(int ms) const { return motionDuration(ms, disableAnimations()); }

double MotionObject::curve(int name, double t) const {
  // The number is cast straight to Curve, so the QML enumerators must keep the same order as that
  // enum. Out of range, -1 plays as linear and 99 as the last curve.
  return transform(Curve(std::clamp(name, 0, int(EmphasizedDecelerate))), t);
}

double MotionObject::flippedCurve(int name, double t) const {
  return flipped(Curve(std::clamp(name, 0, int(EmphasizedDecelerate))), t);
}

double MotionObject::interval(double begin, double end, double t, int name) const {
  return widgets::interval(begin, end, t, Curve(std::clamp(name, 0, int(EmphasizedDecelerate))));
}

QVariantMap MotionObject::fadeSlideEnter(double t, double distance, bool horizontal) const {
  auto v = widgets::fadeSlideEnter(t, distance, horizontal);
  return {{"opacity", v.opacity}, {"dx", v.dx}, {"dy", v.dy}};
}

QVariantMap MotionObject::fadeScaleEnter(double t) const {
  auto v = widgets::fadeScaleEnter(t);
  return {{"opacity", v.opacity}, {"scale", v.scale}};
}

QVariantMap MotionObject::popupEnter(double t) const {
  auto v = widgets::popupEnter(t);
  return {{"opacity", v.opacity}, {"scale", v.scale}, {"slideY", v.slideY}};
}

double MotionObject::loadingSpring(double seconds) const {
  const Spring spring;
  // Returning the end itself once the spring is done cuts off the endless tail of tiny movements.
  return spring.isDone(seconds) ? spring.to : spring.x(seconds);
}

// ---- Measure

void MeasureObject::of(double textScale) {
  // Scales outside 0.8 to 1.4 are measured at the nearer limit, so 2.0 counts as 1.4. The caches
  // are emptied and the signal sent even if the scale is unchanged.
  measure_.of(std::clamp(textScale, 0.8, 1.4));
  emit textScaleChanged();
}

bool MeasureObject::computeTextIsOverflow(const QString& text, const QFont& style, int maxLines,
                                          double maxWidth) {
  return measure_.computeTextIsOverflow(text, style, maxLines, maxWidth);
}

QVariantList MeasureObject::emojiRuns(const QString& text) const {
  QVariantList out;
  for (const auto& run : splitEmoji(text)) {
    out.append(QVariantMap{{"text", run.text}, {"emoji", run.emoji}});
  }
  return out;
}

// ---- Geometry

QRectF GeometryObject::popupRect(double areaWidth, double areaHeight, const QRectF& anchor,
                                 double menuWidth, double menuHeight, double insetLeft,
                                 double insetTop, double insetRight, double insetBottom) const {
  return widgets::popupRect({areaWidth, areaHeight}, {insetLeft, insetTop, insetRight, insetBottom},
                            anchor, {menuWidth, menuHeight});
}

int GeometryObject::positionInSection(int index, int count) const {
  return int(widgets::positionInSection(index, count));
}

QVariantMap GeometryObject::inputBorder(const QColor& fromColor, double fromWidth,
                                        double fromRadius, double fromInset, const QColor& toColor,
                                        double toWidth, double toRadius, double toInset,
                                        double t) const {
  InputBorderStyle from{fromColor, fromWidth, CornerRadii::all(fromRadius), fromInset};
  InputBorderStyle to{toColor, toWidth, CornerRadii::all(toRadius), toInset};
  // Both styles have four equal corners, so the blend is handed back through its top-left radius
  // alone.
  InputBorderStyle b = InputBorderStyle::lerp(from, to, t);
  return {{"color", b.color},
          {"width", b.width},
          {"radius", b.radii.topLeft},
          {"gapInset", b.gapInset}};
}

bool GeometryObject::showsScrollBar(int behavior, bool vertical) const {
#if defined(Q_OS_LINUX) || defined(Q_OS_MACOS) || defined(Q_OS_WIN)
  constexpr bool desktop = true;
#else
  constexpr bool desktop = false;
#endif
  return widgets::showsScrollBar(widgets::ScrollBehavior(std::clamp(behavior, 0, 2)), vertical,
                                 desktop);
}

double GeometryObject::rowTopRadius(int position) const {
  // Positions outside 0 to 4 are clamped before the cast, so -1 is treated as 0 and 9 as 4.
  return rowRadii(ItemPosition(std::clamp(position, 0, 4))).topLeft;
}

double GeometryObject::rowBottomRadius(int position) const {
  return rowRadii(ItemPosition(std::clamp(position, 0, 4))).bottomLeft;
}

bool GeometryObject::rowHasDivider(int position) const {
  return widgets::rowHasDivider(ItemPosition(std::clamp(position, 0, 4)));
}

QString GeometryObject::illustrationAsset(int n) const {
  return QString::fromLatin1(illustrationRow(n).asset);
}

int GeometryObject::illustrationShape(int n) const { return int(illustrationRow(n).shape); }

QString GeometryObject::illustrationShapeRole(int n) const {
  return QString::fromLatin1(illustrationRow(n).roleName);
}

// ---- Focus traversal

namespace {

bool focusable(QQuickItem* item) {
  // An item without area is left out, since a directional search has no box to aim at.
  return item->isVisible() && item->isEnabled() && item->activeFocusOnTab() && item->width() > 0 &&
         item->height() > 0;
}

void collectFocusable(QQuickItem* root, QQuickItem* skip, std::vector<QQuickItem*>& out) {
  for (QQuickItem* child : root->childItems()) {
    // Visibility in Qt Quick includes the ancestors', so a hidden item's whole subtree can be
    // passed over.
    if (!child->isVisible()) continue;
    if (child != skip && focusable(child)) out.push_back(child);
    // Descends even into the skipped item and into items that cannot take focus, because their
    // children may still be candidates.
    collectFocusable(child, skip, out);
  }
}

QQuickItem* enclosingScope(QQuickItem* item) {
  // Starts at the parent, so passing a scope yields the next one out and not the scope itself.
  for (QQuickItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
    if (p->isFocusScope()) return p;
  }
  return nullptr;
}

bool isRootScope(QQuickItem* scope) {
  // The window's content item is itself a focus scope; it and a missing scope both count as the
  // outermost level.
  return !scope || (scope->window() && scope == scope->window()->contentItem());
}

}  // namespace

// Tries a geometric move within the current scope first, then a step along the tab chain into the
// scope around it. For a row in a list on a page, with both list and page being scopes, Down goes
// to a lower row and, after the last one, to whatever follows the list on the page.
bool FocusTraversal::move(QQuickItem* focused, int direction) const {
  if (!focused || !focused->window()) return false;
  // A focused scope searches its own contents, not its siblings.
  QQuickItem* scope = focused->isFocusScope() ? focused : enclosingScope(focused);
  if (!scope) return false;
  // The ordinary directional move inside the scope.
  std::vector<QQuickItem*> candidates;
  collectFocusable(scope, focused, candidates);
  std::vector<QRectF> boxes;
  boxes.reserve(candidates.size());
  // Candidates can have different parents, so boxes are compared in scene coordinates. They keep
  // the candidates' order, which lets the picked index serve both lists.
  for (QQuickItem* c : candidates) boxes.push_back(c->mapRectToScene(c->boundingRect()));
  const QRectF from = focused->mapRectToScene(focused->boundingRect());
  const Direction dir = Direction(std::clamp(direction, 0, 3));
  int pick = pickDirectional(from, boxes, widgets::Direction(dir));
  if (pick >= 0) {
    candidates[pick]->forceActiveFocus(Qt::OtherFocusReason);
    return true;
  }
  // Nothing that way: continue in the scope around this one, in its traversal order.
  QQuickItem* outer = enclosingScope(scope);
  // Focus is not carried out into the window at large; the caller gets false instead.
  if (isRootScope(outer)) return false;
  const bool forward = dir == Down || dir == Right;
  QQuickItem* next = focused;
  // The focus chain is circular. Coming back to the starting item means there is nowhere to go,
  // and the count bounds the walk should the chain loop without passing that item.
  for (int guard = 0; guard < 10000; ++guard) {
    next = next->nextItemInFocusChain(forward);
    if (!next || next == focused) return false;
    // Items inside the scope were already ruled out by direction, so the walk continues to the
    // first one beyond it.
    if (!scope->isAncestorOf(next) && next != scope) break;
  }
  // The chain may have left the outer scope too, for instance after its last item; focus then
  // stays where it is.
  if (!next || !outer->isAncestorOf(next)) return false;
  next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // Reports what really happened, as a request for focus does not guarantee that the item has it.
  return next->hasActiveFocus();
}

bool FocusTraversal::handOver(QQuickItem* focused, QQuickItem* within) const {
  if (!focused || !focused->window()) return false;
  // Looks from the focused item up to, but not including, within; an item there marked iconButton
  // keeps the focus. Items without that property read as false, and a null within extends the
  // search to the top of the tree.
  for (QQuickItem* p = focused; p && p != within; p = p->parentItem()) {
    if (p->property("iconButton").toBool()) return false;
  }
  QQuickItem* next = focused->nextItemInFocusChain(true);
  // An item alone in its chain is its own successor, which leaves nobody to hand over to.
  if (!next || next == focused) return false;
  next->forceActiveFocus(Qt::TabFocusReason);
  return next->hasActiveFocus();
}

}  // namespace velora::widgets
