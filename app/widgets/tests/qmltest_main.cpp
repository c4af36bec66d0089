// Qt Quick Test runner of the kit: every test file runs on a manual clock that the tests move
// with TestClock.advance(ms).
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <memory>

#include "app/common/clock.h"
#include "app/widgets/environment.h"
#include "app/widgets/kit.h"

Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)

class TestClock : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
  Q_INVOKABLE int now() const { return int(clock.now().count()); }
  velora::common::ManualClock clock;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto* clock = new TestClock;
    clock->setParent(engine);
    auto* env = new velora::widgets::KitEnvironment(clock->clock, clock);
    velora::widgets::installKit(*engine, *env, nullptr);
    engine->rootContext()->setContextProperty(QStringLiteral("TestClock"), clock);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(velora_widgets, Setup)

#include "qmltest_main.moc"
