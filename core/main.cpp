// VeloraCore: dials the application's pipe and serves its method calls until the pipe closes.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/host/batcher.h"
#include "core/host/host.h"
#include "core/host/session.h"
#include "core/root/engine_root.h"
#include "component/dialer/socket.h"
#include "platform/pipe/helper_token.h"
#include "platform/pipe/pipe.h"

namespace {

void StderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void Exit(int code) {
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velora::core;
  const char* debug_env = std::getenv("PONDEL_CORE_DEBUG");
  const bool debug = debug_env && *debug_env;

  // Signals are taken by one watcher thread; block them everywhere else before threads start.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection takes a descriptor; the usual soft limit of 1024 is far below what the
  // system allows a process (the hard limit), and a core that runs out refuses everyone.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The engine proxies for whoever reaches its listeners, as this core's user: it never dials the
  // helper service, which judges requests by that user.
  const uint16_t helper_port = velora::platform::HelperPortFromEnvironment();
  orvane::component::dialer::RefuseLocalPort(helper_port != 0 ? helper_port : 47890);

  // The program is the one place that picks the system clock; every part is given it.
  static const orvane::clock::ClockPtr clock = orvane::clock::System();
  static EventQueues events;
  static Session session(clock, Session::Sinks{StderrLine, LogEngineError}, debug);
  static Batcher batcher(events, [](std::vector<Message> batch) {
    std::string payload;
    try {
      payload = EncodeBatch(batch);
    } catch (const std::exception& e) {
      session.LogError("Message batch marshal error: %v", e.what());
      return;
    }
    session.Send(payload);
  }, clock);
  // The engine's one composition root; the host reaches it only through its Engine.
  static EngineRoot root(EngineRoot::Options{.clock = clock});
  static CoreHost host(root.GetEngine(), session, events, root.Runtime(), root.Clock(),
                       [](int code) { Exit(code); });
  // The engine's events reach the application through the host's queues.
  root.GetEngine().SetHooks(EngineHooks{
      .delay = [](const std::string& url, const std::string& name,
                  uint16_t delay) { host.OnDelay(url, name, delay); },
      .loaded = [](const std::string& name) { host.OnProviderLoaded(name); },
      .geo_update = [](std::string_view kind, bool updating, bool skipped,
                       const orvane::Error& err) {
        host.OnGeoUpdate(std::string(kind), updating, skipped, err);
      },
  });

  // Every connection the engine starts tracking goes to the application as a "request" event.
  root.ReportConnections(
      [](std::function<boost::json::value()> info) { host.OnConnection(std::move(info)); });

  if (argc < 2) {
    StderrLine("Arguments error");
    Exit(1);
  }

  std::thread([sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    host.ReleaseOnExit();
    Exit(0);
  }).detach();

  auto conn = velora::platform::DialPipe(clock, argv[1]);
  if (!conn) {
    StderrLine(conn.error().Text());
    Exit(2);
  }
  session.Serve(*conn, [](std::string payload) { host.OnFrame(std::move(payload)); });
  host.ReleaseOnExit();
  Exit(0);
}
