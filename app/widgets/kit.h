// Installs the kit into a QML engine: its environment (clock, frames, the no-animations flag),
// the icon file cache and the image provider of inline icons.
#pragma once

class QQmlEngine;

namespace velora::widgets {

class KitEnvironment;
class IconFileCache;

// env and icons (may be null: web icons then stay placeholders) must outlive the engine.
void installKit(QQmlEngine& engine, KitEnvironment& env, IconFileCache* icons);

}  // namespace velora::widgets
