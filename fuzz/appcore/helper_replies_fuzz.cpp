// The application's reading of the helper service's replies: the readiness ping (status, the
// protocol header and its repeats, the helper path in the body, the conflict codes), the start
// reply (session id and process id) and the stop reply (stopped, refusal reasons, error records).
// The input is the raw HTTP response a local program listening on the helper's port sends; a
// loopback server on a port the kernel picked answers every request with it and closes. The
// first byte picks the call: 0 readiness, 1 start, 2 stop (anything else: all three).
// Checks: each call ends (a stalled reply at the client's own time limit) with its answer or a
// HelperException; a started session has the asked id and a positive process id.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/helper_client.h"

using namespace velora;
using namespace velora::app;

namespace {

const std::string kSession = "00112233445566778899aabbccddeeff";

// Runs the event loop until the call completes. A reply that stops short (a body that never
// ends) is left to the client's own limits: after a moment of real time the manual clock moves
// past the longest of them (the start's 15 s), so those paths run too.
template <class T>
bool Finish(Future<T>& f, common::ManualClock& clock) {
  QElapsedTimer t;
  t.start();
  bool moved = false;
  while (!f.isCompleted()) {
    if (!moved && t.elapsed() > 300) {
      clock.advance(std::chrono::seconds(16));
      moved = true;
    }
    if (t.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_helper_replies";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  (void)app;
  static const bool quiet = [] {
    common::setLogSink([](std::string_view, common::LogLevel) {});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t which = data[0];
  const QByteArray answer(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "listen: %s\n", server.errorString().toUtf8().constData());
    std::abort();
  }
  QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
    while (QTcpSocket* s = server.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s, answer] {
        if (!s->property("answered").toBool() && s->readAll().contains("\r\n\r\n")) {
          s->setProperty("answered", true);
          s->write(answer);
          s->disconnectFromHost();
        }
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  common::ManualClock clock;
  HelperClient::Options o;
  o.port = server.serverPort();
  o.helperPath = [] { return QString("C:/Program Files/Velora/VeloraHelper.exe"); };
  o.coreSha256 = [] { return std::string(64, 'a'); };
  o.clock = &clock;
  HelperClient client(o);
  if (which == 0 || which > 2) {
    auto r = spawn(client.readiness(true));
    if (!Finish(r, clock)) std::abort();
    (void)r.get();
  }
  if (which == 1 || which > 2) {
    auto r = spawn(client.start("\\\\.\\pipe\\PondelCore_x", kSession));
    if (!Finish(r, clock)) std::abort();
    try {
      auto started = r.get();
      if (started.sessionId != kSession || started.pid <= 0) std::abort();
    } catch (const HelperException&) {
    }
  }
  if (which == 2 || which > 2) {
    auto r = spawn(client.stop(kSession));
    if (!Finish(r, clock)) std::abort();
    try {
      (void)r.get();
    } catch (const HelperException&) {
    }
  }
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return 0;
}
