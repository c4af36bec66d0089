#include "app/config/desktop/builder_task.h"

#include <QThreadPool>
#include <stdexcept>

namespace velora::app {

Future<std::string> makeRealProfileTask(manager::MakeRealProfileState state) {
  Completer<std::string> done;
  auto future = done.future();
  // The completer belongs to the event loop: the worker only computes, and hands the outcome
  // back through a posted call.
  QThreadPool::globalInstance()->start([state = std::move(state), done]() mutable {
    auto yaml = manager::makeRealProfile(std::move(state));
    post([done, yaml = std::move(yaml)]() mutable {
      if (yaml) {
        done.complete(std::move(*yaml));
      } else {
        done.fail(std::make_exception_ptr(std::runtime_error(yaml.error().Text())));
      }
    });
  });
  return future;
}

}  // namespace velora::app
