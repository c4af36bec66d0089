// The application's side of the pipe to the core: the pipe server's framing of what the core
// writes (a little-endian length and the payload, a length over the limit dropping the peer),
// the transport's frame kinds, the RPC client's reading of each payload (UTF-8, a JSON object, a
// call from the core or an answer matched by id and checked for its kind) and the records the
// application reads from the answers (traffic, delay, group, connection). The input's bytes are
// what a core connected to the real pipe server writes, after the application made four calls
// (ids "1" to "4": getIsInit for a boolean, getTraffic for an object, asyncTestDelay for any,
// getConnections for an array); then the core hangs up.
// Checks: every call completes, with an answer of its kind or a CoreMethodException; nothing
// crashes.
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdint>
#include <cstdlib>

#include "app/common/common.h"
#include "app/corelink/desktop/native_bridge.h"
#include "app/corelink/desktop/rpc.h"
#include "app/corelink/desktop/transport.h"
#include "app/corelink/events.h"
#include "app/models/codec.h"
#include "app/models/core_records.h"
#include "platform/pipe/pipe.h"

using namespace velora;
using namespace velora::app;

namespace {

void Drain() {
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

bool WaitUntil(const std::function<bool()>& cond, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit_ms) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Reads what each event carries, as the application's listeners do.
class Reader final : public CoreEventListener {
 public:
  void onLog(const models::Log&) override {}
  void onDelay(const Delay&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_core_link";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  (void)app;
  static const bool quiet = [] {
    common::setLogSink([](std::string_view, common::LogLevel) {});
    return true;
  }();
  (void)quiet;
  static const QString name = QString("\\\\.\\pipe\\VeloraCoreLinkFuzz_%1").arg(::getpid());

  common::ManualClock clock;
  LinuxNativeBridge bridge;
  DesktopCoreTransportBinding binding(std::make_shared<IPCCoreTransport>(name, bridge, clock));
  CoreEventManager events;
  Reader reader;
  events.addListener(&reader);
  {
    CoreRpcClient rpc(binding, events, clock);
    auto opened = binding.open();
    if (!WaitUntil([&] { return opened.isCompleted(); }, 5000)) std::abort();
    auto peer = platform::DialPipe(orvane::clock::System(), name.toStdString());
    if (!peer) std::abort();
    if (!WaitUntil([&] { return binding.state() == DesktopTransportState::connected; }, 5000)) {
      std::abort();
    }
    Future<std::optional<json::value>> calls[] = {
        spawn(rpc.invoke(CoreMethod::getIsInit, std::nullopt, std::chrono::seconds(60),
                         ResultKind::boolean)),
        spawn(rpc.invoke(CoreMethod::getTraffic, json::value(true), std::chrono::seconds(60),
                         ResultKind::object)),
        spawn(rpc.invoke(CoreMethod::asyncTestDelay, json::object{{"proxy-name", "a"}},
                         std::chrono::seconds(60))),
        spawn(rpc.invoke(CoreMethod::getConnections, std::nullopt, std::chrono::seconds(60),
                         ResultKind::array)),
    };
    if (!WaitUntil([&] { return rpc.sentCalls() == 4; }, 5000)) std::abort();
    if (size) (void)(*peer)->Write(std::span<const uint8_t>(data, size));
    (void)(*peer)->Close();
    if (!WaitUntil(
            [&] {
              for (auto& c : calls) {
                if (!c.isCompleted()) return false;
              }
              return true;
            },
            5000)) {
      std::abort();
    }
    for (size_t i = 0; i < 4; ++i) {
      try {
        auto v = calls[i].get();
        if (!v) continue;
        switch (i) {
          case 0:
            if (!v->is_bool()) std::abort();
            break;
          case 1:
            if (!v->is_object()) std::abort();
            (void)models::readRecord<models::Traffic>(*v);
            break;
          case 2:
            try {
              (void)Delay::fromJson(*v);
            } catch (const std::exception&) {
              // A delay of the wrong shape is refused.
            }
            (void)models::readRecord<models::Group>(*v);
            break;
          case 3:
            if (!v->is_array()) std::abort();
            for (const auto& t : v->get_array()) (void)models::readRecord<models::TrackerInfo>(t);
            break;
        }
      } catch (const CoreMethodException&) {
      }
    }
    Drain();
    auto closed = rpc.close();
    if (!WaitUntil([&] { return closed.isCompleted(); }, 5000)) std::abort();
  }
  auto closed = binding.close();
  if (!WaitUntil([&] { return closed.isCompleted(); }, 5000)) std::abort();
  Drain();
  events.removeListener(&reader);
  return 0;
}
