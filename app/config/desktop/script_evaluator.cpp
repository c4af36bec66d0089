#include "app/config/desktop/script_evaluator.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaObject>
#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "app/models/codec.h"

namespace velora::app {

namespace {

// What the worker and the watchdog share: the engine exists only while the script runs.
struct Run {
  std::mutex mu;
  QJSEngine* engine = nullptr;
  bool stopRequested = false;
  void interrupt() {
    std::lock_guard lock(mu);
    stopRequested = true;
    if (engine) engine->setInterrupted(true);
  }
};

constexpr const char* kWrapper = R"JS(
(function (source, input) {
  const run = new Function(source + "\n;return typeof main === 'function' ? main : undefined;");
  const main = run();
  if (typeof main !== 'function') throw new Error('script defines no main function');
  const answer = main(JSON.parse(input));
  return JSON.stringify(answer === undefined ? null : answer);
})
)JS";

}  // namespace

Future<std::string> ScriptEvaluator::evaluateScript(std::string script, std::string configJson) {
  Completer<std::string> done;
  auto run = std::make_shared<Run>();
  auto watchdog =
      std::make_shared<TimerHandle>(startTimer(clock_, limit_, [run] { run->interrupt(); }));
  QObject* context = QCoreApplication::instance();
  std::thread([run, done, watchdog, context, script = std::move(script),
               configJson = std::move(configJson), limit = limit_]() mutable {
    std::string answer;
    std::string failure;
    {
      QJSEngine engine;
      {
        std::lock_guard lock(run->mu);
        run->engine = &engine;
        if (run->stopRequested) engine.setInterrupted(true);
      }
      QJSValue fn = engine.evaluate(QString::fromUtf8(kWrapper));
      QJSValue result = fn.call(
          {QJSValue(QString::fromStdString(script)), QJSValue(QString::fromStdString(configJson))});
      bool stopped;
      {
        std::lock_guard lock(run->mu);
        run->engine = nullptr;
        stopped = run->stopRequested;
      }
      if (stopped) {
        failure = "script stopped after running longer than " + std::to_string(wholeMillis(limit)) +
                  " ms";
      } else if (result.isError()) {
        failure = result.toString().toStdString();
      } else if (!result.isString()) {
        failure = "script answer is no JSON text";
      } else {
        answer = result.toString().toStdString();
      }
    }
    QMetaObject::invokeMethod(
        context,
        [done, watchdog, answer = std::move(answer), failure = std::move(failure)]() mutable {
          watchdog->cancel();
          if (failure.empty()) {
            done.complete(std::move(answer));
          } else {
            done.failWith(std::runtime_error(failure));
          }
        },
        Qt::QueuedConnection);
  }).detach();
  return done.future();
}

QCoro::Task<boost::json::object> handleEvaluate(ScriptEvaluator& evaluator, std::string script,
                                                boost::json::object config) {
  if (const auto* p = config.if_contains("proxy-providers"); p == nullptr || p->is_null()) {
    config["proxy-providers"] = boost::json::object();
  }
  std::string answer;
  try {
    auto f = evaluator.evaluateScript(std::move(script), boost::json::serialize(config));
    answer = co_await f;
  } catch (const std::exception& e) {
    throw MessageException(e.what());
  }
  auto parsed = models::parseJson(answer);
  if (!parsed || !parsed->is_object()) {
    throw MessageException("script did not return a configuration object");
  }
  boost::json::object out = std::move(parsed->get_object());
  co_return out;
}

}  // namespace velora::app
