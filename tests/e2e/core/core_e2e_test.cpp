#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

TEST(CoreProgram, ExitCodes) {
  auto core = ProgramPath("VeloraCore");
  auto no_arg = RunProgram(core, {});
  EXPECT_EQ(no_arg.exit_code, 1);
  EXPECT_EQ(no_arg.stderr_text, "Arguments error\n");

  auto missing = RunProgram(core, {"\\\\.\\pipe\\PondelCore_nobody_serves_this"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_FALSE(missing.stderr_text.empty());

  CoreDriver d;
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(false));
  d.ClosePipe();
  auto closed = d.Wait();
  EXPECT_EQ(closed.exit_code, 0);
  EXPECT_EQ(closed.stderr_text, "") << "a clean close is not an error";
}

TEST(CoreProgram, SecondArgumentIsIgnored) {
  platform::PipeListenerPtr ln;
  std::string path = "\\\\.\\pipe\\PondelCore_two_args_" + std::to_string(::getpid());
  auto l = platform::ListenPipe(orvane::clock::System(), path);
  ASSERT_TRUE(l);
  std::thread closer([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    (*c)->Close();
  });
  auto r = RunProgram(ProgramPath("VeloraCore"), {path, "ignored"});
  closer.join();
  EXPECT_EQ(r.exit_code, 0);
}

TEST(CoreProgram, SignalEndsWithZeroAndCrashWithTwo) {
  {
    CoreDriver d;
    d.Invoke("initBrannoc", json::parse(R"({"home-dir":"/tmp"})"));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait().exit_code, 0);
  }
  {
    CoreDriver d;
    d.Call("crash");
    auto r = d.Wait();
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stderr_text, "handle invoke crash\n");
  }
}

TEST(CoreProgram, FrameLimitIsInclusive) {
  CoreDriver d({.env = {"PONDEL_CORE_DEBUG=1"}});
  // Exactly the limit: read (and, not being a call, logged and skipped); the session goes on.
  std::string at_limit(67108864, ' ');
  d.SendFrame(at_limit);
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(false));
  // One byte over: the session ends, the process exits 0.
  d.SendRaw(std::string("\x01\x00\x00\x04", 4));
  auto r = d.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stderr_text.find("[ERROR] server read error: IPC frame exceeds 67108864 bytes"),
            std::string::npos)
      << r.stderr_text;
}

TEST(CoreProgram, BadFramesAndUnknownMethods) {
  CoreDriver d({.env = {"PONDEL_CORE_DEBUG=1"}});
  d.SendFrame("{not json");
  d.SendFrame("");
  d.SendFrame(R"({"id":5,"method":"getIsInit"})");
  struct Case {
    std::string call;
    std::string want;  // whole answer
  };
  const Case cases[] = {
      {R"({"id":"a","method":"Shutdown"})",
       R"({"id":"a","result":null,"error":{"code":"not_implemented","message":"unknown method: Shutdown","details":null}})"},
      {R"({"id":"b"})",
       R"({"id":"b","result":null,"error":{"code":"not_implemented","message":"unknown method: ","details":null}})"},
      {R"({"id":"c","method":"message"})",
       R"({"id":"c","result":null,"error":{"code":"not_implemented","message":"unknown method: message","details":null}})"},
      {R"({"id":"d","method":"validateConfig"})",
       R"({"id":"d","result":null,"error":{"code":"invalid_arguments","message":"invalid arguments for validateConfig: missing arguments","details":null}})"},
      {R"({"id":"e","method":"setupConfig","arguments":null})",
       R"({"id":"e","result":null,"error":{"code":"invalid_arguments","message":"invalid arguments for setupConfig: missing arguments","details":null}})"},
      {R"({"id":"f","method":"setupConfig","arguments":{}})", R"({"id":"f","result":"not initialized"})"},
      {R"({"id":"g","method":"getIsInit"})", R"({"id":"g","result":false})"},
      {R"({"id":"h","method":"getExternalProvider","arguments":"x"})", R"({"id":"h","result":null})"},
      {R"({"id":"i","method":"updateExternalProvider","arguments":"x"})",
       R"({"id":"i","result":null,"error":{"code":"provider_not_found","message":"external provider does not exist","details":{"providerName":"x"}}})"},
      {R"({"id":"j","method":"updateGeoData","arguments":"FOO"})", R"({"id":"j","result":"unknown geo resource: FOO"})"},
      {R"({"id":"k","method":"asyncTestDelay","arguments":{"proxy-name":"P","test-url":"http://t/"}})",
       R"({"id":"k","result":{"url":"http://t/","name":"P","value":-1}})"},
      {R"({"id":"l","method":"closeConnection","arguments":"nope"})", R"({"id":"l","result":false})"},
      // An unknown key decodes; nothing is applied in this core, so nothing can be patched.
      {R"({"id":"m","method":"updateConfig","arguments":{"MODE":"Rule"}})",
       R"({"id":"m","result":"config is not applied"})"},
      {R"({"id":"n","method":"updateConfig","arguments":{"mode":"sideways"}})",
       R"({"id":"n","result":null,"error":{"code":"invalid_arguments","message":"invalid arguments for updateConfig: invalid mode: sideways","details":null}})"},
      {R"({"id":"o","method":"updateConfig","arguments":{"tun":{"enable":true,"stack":"lwip"}}})",
       R"({"id":"o","result":null,"error":{"code":"invalid_arguments","message":"invalid arguments for updateConfig: invalid tun stack: lwip","details":null}})"},
      {R"({"id":"p","method":"updateConfig","arguments":{"tun":{"route-address":["10.0.0.0/8","10.0.0.0/33"]}}})",
       R"({"id":"p","result":null,"error":{"code":"invalid_arguments","message":"invalid arguments for updateConfig: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range","details":null}})"},
      {R"({"id":"q","method":"updateConfig","arguments":{"tun":{"stack":"System","route-address":["10.0.0.0/8"]}}})",
       R"({"id":"q","result":"config is not applied"})"},
  };
  for (const auto& c : cases) d.SendFrame(c.call);
  for (const auto& c : cases) {
    auto id = json::parse(c.call).as_object().at("id").as_string();
    auto got = d.Answer(std::string(id));
    ASSERT_TRUE(got) << c.call;
    EXPECT_EQ(json::serialize(*got), c.want) << c.call;
  }
  // A call without id is answered without an "id" key.
  d.SendFrame(R"({"method":"getIsInit"})");
  auto anon = d.Answer("");
  ASSERT_TRUE(anon);
  EXPECT_EQ(json::serialize(*anon), R"({"result":false})");
  d.ClosePipe();
  auto r = d.Wait();
  EXPECT_NE(r.stderr_text.find("[ERROR] server unmarshal error: "), std::string::npos);
  EXPECT_NE(r.stderr_text.find("(data: \"{not json\")"), std::string::npos) << r.stderr_text;
}

TEST(CoreProgram, HundredConcurrentCallsEachAnsweredOnce) {
  CoreDriver d;
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(d.Call("getIsInit", std::nullopt, "id-" + std::to_string(i)));
  for (const auto& id : ids) ASSERT_TRUE(d.Answer(id)) << id;
  // A call made after all of them: a second answer to any of them would have come before its own.
  ASSERT_TRUE(d.Answer(d.Call("getIsInit", std::nullopt, "fence")));
  std::multiset<std::string> seen;
  for (const auto& f : d.Frames()) {
    auto v = json::parse(f).as_object();
    if (auto* id = v.if_contains("id")) seen.insert(std::string(id->as_string()));
  }
  EXPECT_EQ(seen.size(), 101u);
  for (const auto& id : ids) EXPECT_EQ(seen.count(id), 1u) << id;
}

// The soft and hard limits of open files of a process, as /proc shows them.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Every connection takes a descriptor: the core starts from the usual soft limit of 1024 and
// raises it to the hard limit, all that the system lets it have.
TEST(CoreProgram, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 1024) GTEST_SKIP() << "hard limit 1024";
  rlimit lowered = mine;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<CoreDriver> d;
  d.emplace();  // inherits the lowered soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  EXPECT_EQ(d->Invoke("getIsInit").at("result"), json::value(false));
  const auto [soft, hard] = OpenFileLimits(d->pid());
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");
}

TEST(CoreProgram, InitAndShutdownLifecycle) {
  CoreDriver d;
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(false));
  EXPECT_EQ(d.Invoke("initBrannoc", json::parse(R"({"home-dir":"/tmp/x","version":3})")).at("result"),
            json::value(true));
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(true));
  EXPECT_EQ(d.Invoke("clearEffect", json::value("7")).at("error").as_object().at("code"),
            json::value("invalid_arguments"));
  EXPECT_EQ(d.Invoke("shutdown").at("result"), json::value(true));
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(false));
  EXPECT_EQ(d.Invoke("clearEffect", json::value(7)).at("result"), json::value("not initialized"));
  auto mem = d.Invoke("getMemory").at("result");
  EXPECT_TRUE(mem.is_uint64() || mem.is_int64());
  EXPECT_GT(mem.to_number<uint64_t>(), 0u);
}

}  // namespace
}  // namespace velora::testing

namespace velora::testing {
namespace {

size_t CountEvents(const std::vector<json::array>& batches, const std::string& type) {
  size_t n = 0;
  for (const auto& b : batches)
    for (const auto& e : b)
      if (e.as_object().at("type") == json::value(type)) ++n;
  return n;
}

constexpr const char* kGc = "[APP] request force GC";
constexpr const char* kNope = "updateGeoData: unknown geo resource \"NOPE\"";

// How many log events carry this payload.
size_t CountPayload(const std::vector<json::array>& batches, const std::string& payload) {
  size_t n = 0;
  for (const auto& b : batches)
    for (const auto& e : b)
      if (e.as_object().at("type") == json::value("log") &&
          e.as_object().at("data").as_object().at("Payload") == json::value(payload))
        ++n;
  return n;
}

// Calls `method`, which logs `payload`, and waits until that line has been forwarded: the lines
// are forwarded in order, so every line logged before the call has arrived too.
void LogFence(CoreDriver& d, const std::string& method, const std::optional<json::value>& arguments,
              const std::string& payload) {
  const size_t n = CountPayload(d.Batches(), payload);
  d.Call(method, arguments);
  ASSERT_TRUE(e2e::WaitUntil([&] { return CountPayload(d.Batches(), payload) > n; }, 10s))
      << "the line of " << method << " is forwarded";
}

TEST(CoreLog, StartLogDeliversLogEventsInBatchesOfAtMost32) {
  CoreDriver d;
  ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true));
  ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true)) << "a second startLog replaces the first";
  for (int i = 0; i < 100; ++i) d.Call("forceGc");
  ASSERT_TRUE(d.WaitEvents("log", 100, 5s));
  ASSERT_NO_FATAL_FAILURE(LogFence(d, "forceGc", std::nullopt, kGc));
  auto batches = d.Batches();
  EXPECT_EQ(CountEvents(batches, "log"), 101u) << "no line is forwarded twice";
  for (const auto& b : batches) {
    EXPECT_GE(b.size(), 1u);
    EXPECT_LE(b.size(), 32u);
  }
  EXPECT_EQ(json::serialize(batches[0][0]),
            R"({"type":"log","data":{"LogLevel":"info","Payload":"[APP] request force GC"}})");

  // Lines below the engine's level are not forwarded. updateConfig patches an applied
  // configuration: the built-in default one here (the home has no config.yaml).
  ASSERT_EQ(d.Invoke("initBrannoc", json::parse(R"({"home-dir":"/nonexistent-velora-home"})")).at("result"),
            json::value(true));
  ASSERT_TRUE(d.Invoke("setupConfig", json::object{}).at("result").is_string());
  ASSERT_TRUE(d.WaitEvents("log", 103, 5s)) << "the fallback's error line and the apply's lines";
  ASSERT_NO_FATAL_FAILURE(LogFence(d, "forceGc", std::nullopt, kGc));
  const size_t before = CountEvents(d.Batches(), "log");
  ASSERT_EQ(d.Invoke("updateConfig", json::parse(R"({"log-level":"ERROR"})")).at("result"), json::value(""));
  d.Invoke("forceGc");
  d.Invoke("updateGeoData", json::value("NOPE"));  // logs an error line
  ASSERT_TRUE(d.WaitEvents("log", before + 1, 5s));
  batches = d.Batches();
  EXPECT_EQ(json::serialize(batches.back().back()),
            R"({"type":"log","data":{"LogLevel":"error","Payload":"updateGeoData: unknown geo resource \"NOPE\""}})");
  // A second error line as the fence: the info line of forceGc would have come before it.
  ASSERT_NO_FATAL_FAILURE(LogFence(d, "updateGeoData", json::value("NOPE"), kNope));
  EXPECT_EQ(CountEvents(d.Batches(), "log"), before + 2);

  ASSERT_EQ(d.Invoke("stopLog").at("result"), json::value(true));
  d.Invoke("updateGeoData", json::value("NOPE"));
  // Logging again, the next line is the fence: the one logged while stopped would have come first.
  ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true));
  ASSERT_NO_FATAL_FAILURE(LogFence(d, "updateGeoData", json::value("NOPE"), kNope));
  EXPECT_EQ(CountEvents(d.Batches(), "log"), before + 3) << "nothing is forwarded after stopLog";
}

// The log lines the core has forwarded so far, in order.
std::vector<std::string> LogPayloads(CoreDriver& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Batches())
    for (const auto& e : b)
      if (e.as_object().at("type") == json::value("log"))
        out.emplace_back(e.as_object().at("data").as_object().at("Payload").as_string());
  return out;
}

// Every line logged before a forceGc call has arrived once its own line has: the lines up to it.
std::vector<std::string> LogsUpToNextGc(CoreDriver& d, size_t& seen_gcs) {
  d.Invoke("forceGc");
  ++seen_gcs;
  for (;;) {
    auto lines = LogPayloads(d);
    size_t gcs = std::count(lines.begin(), lines.end(), "[APP] request force GC");
    if (gcs >= seen_gcs) return lines;
    if (!d.WaitEvents("log", lines.size() + 1, 20s)) return lines;
  }
}

// An enabled `tun` section in the real core whose adapter cannot start (a device name the system
// refuses, so nothing of the machine's network changes): each reconciliation (startListener, every
// updateConfig) logs the refusal once; a "tun" patch without "enable" turns TUN off and the
// refusals stop.
TEST(CoreTun, AnEnabledTunThatCannotStartIsRefusedOncePerReconciliation) {
  velora::e2e::TempDir home;
  velora::e2e::WriteFile(home / "config.yaml",
                         "mixed-port: 0\ntun: {enable: true, device: velora-test-tun-x}\n");
  CoreDriver d;
  ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true));
  ASSERT_EQ(d.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}}).at("result"),
            json::value(true));
  ASSERT_EQ(d.Invoke("setupConfig", json::object{}).at("result"), json::value(""));
  const std::string refusal =
      "Start TUN listening error: configure tun interface: tun name too long";
  size_t gcs = 0;
  auto count = [&] {
    auto lines = LogsUpToNextGc(d, gcs);
    return std::count(lines.begin(), lines.end(), refusal);
  };
  EXPECT_EQ(count(), 0) << "nothing starts before startListener";
  ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));
  EXPECT_EQ(count(), 1);
  // The adapter that could not be made is updateConfig's answer.
  const auto tun =
      d.Invoke("updateConfig", json::parse(R"({"tun":{"enable":true,"stack":"system"}})"))
          .at("result");
  ASSERT_TRUE(tun.is_string()) << json::serialize(tun);
  EXPECT_EQ(tun.as_string().find("listeners not started: tun "), 0u) << tun;
  EXPECT_NE(tun.as_string().find("tun name too long"), std::string::npos) << tun;
  EXPECT_EQ(count(), 2);
  ASSERT_EQ(d.Invoke("updateConfig", json::parse(R"({"tun":{"stack":"mixed"}})")).at("result"),
            json::value(""));
  ASSERT_EQ(d.Invoke("updateConfig", json::object{}).at("result"), json::value(""));
  EXPECT_EQ(count(), 2) << "TUN is off";
}

TEST(CoreLog, StalledApplicationMakesTheCoreWaitNotLoseOrRepeat) {
  CoreDriver d({.env = {"PONDEL_CORE_DEBUG=1"}, .start_reader = false});
  // An answer far larger than the socket's buffers: its header goes out, then the core's writer
  // stalls inside the frame for longer than one write deadline and must resume where it stopped.
  const std::string long_path = "/nonexistent/" + std::string(2'000'000, 'p');
  auto id = d.Call("validateConfig", json::value(long_path));
  // The stall starts once the answer fills the application's end, unread (its queue as ss(8)
  // shows it); from then on the core waits out its real 10 s write deadline.
  auto queued = [&] {
    std::istringstream lines(e2e::ShellOutput("ss -xnH state established"));
    long bytes = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string kind, recv_q, send_q, local;
      f >> kind >> recv_q >> send_q >> local;
      // The pipe's name is abstract: ss shows it after an '@'.
      if (local == "@" + d.pipe_path() || local == d.pipe_path()) bytes += std::atol(recv_q.c_str());
    }
    return bytes;
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return queued() > 0; }, 30s))
      << "the answer never reached the application's end";
  std::this_thread::sleep_for(11s);
  d.StartReading();
  auto a = d.Answer(id, 20s);
  ASSERT_TRUE(a);
  EXPECT_NE(std::string(a->at("result").as_string()).find(long_path), std::string::npos);
  // The session goes on, and the stalled frame was written exactly once.
  EXPECT_EQ(d.Invoke("getIsInit").at("result"), json::value(false));
  size_t copies = 0;
  for (const auto& f : d.Frames()) {
    auto v = json::parse(f).as_object();
    if (auto* i = v.if_contains("id"); i && i->as_string() == id) ++copies;
  }
  EXPECT_EQ(copies, 1u);
  d.ClosePipe();
  auto r = d.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "") << "no delivery error: nothing was dropped";
}

}  // namespace
}  // namespace velora::testing
