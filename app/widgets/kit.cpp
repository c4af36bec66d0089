/*
 * Adds the kit's QML import path, attaches the caller's environment and the optional icon cache,
 * and registers an image provider that the engine then owns.
 */
#include "app/widgets/kit.h"

#include <QQmlEngine>

#include "app/widgets/environment.h"
#include "app/widgets/iconcache.h"

namespace velora::widgets {

void installKit(QQmlEngine& engine, KitEnvironment& env, IconFileCache* icons) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  KitEnvironment::install(engine, &env);
  if (icons) IconFetch::install(&engine, icons);
  engine.addImageProvider(QStringLiteral("velora-icon"), new IconDataProvider);
}

}  // namespace velora::widgets
