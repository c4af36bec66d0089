// Profile override scripts. A script defines main(config) and returns the configuration to use.
// It runs on a worker thread with its own JavaScript engine, never on the event loop, and a
// watchdog on the application's clock interrupts it when it runs longer than its limit.
#pragma once

#include <QObject>
#include <boost/json/object.hpp>
#include <stdexcept>
#include <string>

#include "app/corelink/desktop/async.h"

namespace velora::app {

// A failure that carries one text meant for the user.
class MessageException : public std::runtime_error {
 public:
  explicit MessageException(const std::string& message) : std::runtime_error(message) {}
};

class ScriptEvaluator {
 public:
  static constexpr Duration kDefaultLimit = std::chrono::seconds(10);
  explicit ScriptEvaluator(Clock& clock, Duration limit = kDefaultLimit)
      : clock_(clock), limit_(limit) {}

  // The answer of main(JSON.parse(configJson)) as JSON text; a failure as its text
  // (std::runtime_error). Completes on the event loop.
  Future<std::string> evaluateScript(std::string script, std::string configJson);

 private:
  Clock& clock_;
  Duration limit_;
};

// Runs the profile's script over the configuration: missing providers become an empty map, a
// failure or an answer that is no object becomes a MessageException.
QCoro::Task<boost::json::object> handleEvaluate(ScriptEvaluator& evaluator, std::string script,
                                                boost::json::object config);

}  // namespace velora::app
