// The helper client against a scripted HTTP server on loopback (replies the real helper does not
// give on demand), the launchers built on it, and the manifest reader.
#include "app/corelink/desktop/helper_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <deque>
#include <filesystem>
#include <fstream>

#include "app/common/qt/qt_clock.h"
#include "app/corelink/testing/app_testing.h"
#include "platform/pipe/helper_token.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;
using testing::LogCapture;
using testing::runSync;

// Sixty-four lowercase characters, the only digest form the manifest reader accepts (see the
// CoreManifest test), so the same value serves as the client's digest and as valid manifest text.
const std::string kDigest(64, 'a');
// Thirty-two characters of 0-9 and a-f, as isCoreSessionId asks; start throws on a session of
// another form before it sends anything.
const std::string kSession = "00112233445566778899aabbccddeeff";
// Written with forward slashes on purpose: the ping replies spell the same path with backslashes
// or other letter case and must still match it.
const QString kHelperPath = "C:/Program Files/Velora/VeloraHelper.exe";

// Answers each request with the next scripted reply and records the requests.
class ScriptedHelper : public QObject {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // A list of pairs and not a map, so that a reply can carry the same header twice.
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Port 0 lets the system pick a free port, which options() then hands to the client. The server
  // has no thread of its own: it answers only while the calling thread runs its event loop, as it
  // must while a test waits for a client call.
  ScriptedHelper() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        // Counted apart from the requests, so a test can tell that the client did not even
        // connect, not merely that it sent no complete request.
        ++connections;
        // One buffer for each connection, shared with the handler: a request may arrive in several
        // pieces, and bytes of two connections must not mix.
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s, buf] {
          buf->append(s->readAll());
          const auto end = buf->indexOf("\r\n\r\n");
          if (end < 0) return;
          const QByteArray head = buf->left(end);
          qsizetype len = 0;
          for (const auto& line : head.split('\n')) {
            // Splitting at the line feed leaves a carriage return at the end of the line, which
            // trimmed() drops; 15 is the length of "content-length:". A request without this
            // header, such as the ping, keeps a length of 0.
            if (line.toLower().startsWith("content-length:"))
              len = line.mid(15).trimmed().toLongLong();
          }
          // The 4 bytes are the blank line that ends the head. With a head of 100 bytes and a body
          // of 20, nothing is answered until 124 bytes are there.
          if (buf->size() < end + 4 + len) return;
          // Recorded as the request line, a space and the body. A request without a body therefore
          // ends in a space, which the expected texts have to include.
          requests.push_back(head.left(head.indexOf('\r')).toStdString() + " " +
                             buf->mid(end + 4, len).toStdString());
          // Only the answered request is dropped, so a further one on the same connection is
          // parsed from its own first byte.
          buf->remove(0, end + 4 + len);
          // A request beyond the script gets a 500 with an empty object instead of silence, so an
          // unexpected call fails quickly and does not wait for a time limit.
          Reply r = replies.empty() ? Reply{500, "{}", {}} : replies.front();
          if (!replies.empty()) replies.pop_front();
          std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                            " X\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
          for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
          out += "\r\n" + r.body;
          s->write(out.data(), static_cast<qint64>(out.size()));
        });
      }
    });
  }
  // The returned options point at this object's clock, so the ScriptedHelper has to outlive each
  // client made from them. The digest is captured by value and needs no such care; an empty one
  // stands for a missing manifest.
  HelperClient::Options options(std::string digest = kDigest) {
    HelperClient::Options o;
    o.port = server.serverPort();
    o.helperPath = [] { return kHelperPath; };
    o.coreSha256 = [digest] { return digest; };
    o.clock = &clock;
    return o;
  }
  common::QtClock clock;
  QTcpServer server;
  std::deque<Reply> replies;
  std::vector<std::string> requests;
  int connections = 0;
};

// An empty protocol leaves the header out altogether, which the client reports as "null"; it does
// not send a header with an empty value.
ScriptedHelper::Reply ping(std::string body, std::string protocol = "6", int status = 200) {
  ScriptedHelper::Reply r{status, std::move(body), {}};
  if (!protocol.empty()) r.headers.emplace_back("x-pondel-helper-protocol", protocol);
  return r;
}

// Each row scripts one ping reply and gives the readiness and the warning it must lead to. Ready
// needs status 200, the expected protocol and the path of this installation's helper, all
// together.
TEST(HelperClient, ReadinessFromThePing) {
  struct Case {
    ScriptedHelper::Reply reply;
    HelperReadiness expected;
    // Empty where no warning is looked for; such a row does not check that the log stayed quiet.
    std::string log;
  };
  // The second row differs from the expected path in letter case and in surrounding blanks and
  // still matches. Of the three 409 replies, a body with the code coreSha256Mismatch means another
  // core digest, another body means the core could not be read, and one without the protocol
  // header is not taken as the helper's conflict at all.
  const Case cases[] = {
      {ping("C:\\Program Files\\Velora\\VeloraHelper.exe"), HelperReadiness::ready, ""},
      {ping("  c:/program files/VELORA/veloraHelper.EXE\n"), HelperReadiness::ready, ""},
      {ping("C:/Other/VeloraHelper.exe"), HelperReadiness::notReady,
       "helper executable path mismatch"},
      {ping(kHelperPath.toStdString(), "5"), HelperReadiness::notReady,
       "helper protocol mismatch: 5"},
      {ping(kHelperPath.toStdString(), ""), HelperReadiness::notReady,
       "helper protocol mismatch: null"},
      {ping(R"({"code":"coreSha256Mismatch","message":"m"})", "6", 409), HelperReadiness::notReady,
       "Helper Core SHA256 mismatch"},
      {ping("no access", "6", 409), HelperReadiness::notReady,
       "helper could not access the Core executable"},
      {ping("x", "", 409), HelperReadiness::notReady,
       "helper returned an unrecognized conflict (protocol null)"},
      {ping("x", "6", 503), HelperReadiness::notReady,
       "helper ping returned HTTP 503 (protocol 6)"},
      {ScriptedHelper::Reply{
           200,
           kHelperPath.toStdString(),
           {{"x-pondel-helper-protocol", "6"}, {"x-pondel-helper-protocol", "6"}}},
       HelperReadiness::notReady, "helper ping failed: duplicate x-pondel-helper-protocol header"},
      // The path with 8 MiB of blanks after it: read to its end, it would pass as the helper's.
      {ping(kHelperPath.toStdString() + std::string(size_t{8} << 20, ' ')),
       HelperReadiness::notReady, "helper ping failed: reply over 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one row has a body of more than 8 MiB, which would flood the
    // output of a failure.
    SCOPED_TRACE(c.reply.body.substr(0, 80));
    ScriptedHelper helper;
    helper.replies.push_back(c.reply);
    HelperClient client(helper.options());
    LogCapture logs;
    EXPECT_EQ(runSync(client.readiness()), c.expected);
    ASSERT_EQ(helper.requests.size(), 1u);
    EXPECT_EQ(helper.requests[0], "GET /ping?coreSha256=" + kDigest + " HTTP/1.1 ");
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count(c.log, LogLevel::warning), 1);
    }
  }
}

// Three ways to be not ready without a reply from a helper. The first client has an empty digest,
// and its check must end before any connection is made.
TEST(HelperClient, MissingManifestAsksNothingAndAZeroLimitOrAClosedPortIsNotReady) {
  ScriptedHelper helper;
  {
    HelperClient client(helper.options(""));
    LogCapture logs;
    EXPECT_EQ(runSync(client.readiness()), HelperReadiness::manifestMissing);
    // Counted before the registration below, whose longer warning begins with the same words.
    EXPECT_EQ(logs.count("Core manifest is missing or invalid", LogLevel::warning), 1);
    bool elevated = false;
    std::vector<std::string> notices;
    // An elevated installation could not mend a missing manifest, so the registration must end in
    // an error and a notice without calling elevate.
    auto code = runSync(client.registerHelperService(
        [&]() -> QCoro::Task<bool> {
          elevated = true;
          co_return true;
        },
        [&](const std::string& key) { notices.push_back(key); }));
    EXPECT_EQ(code, AuthorizeCode::error);
    EXPECT_FALSE(elevated);
    EXPECT_EQ(notices, std::vector<std::string>{"helperCorruptTip"});
    EXPECT_EQ(logs.count("Core manifest is missing or invalid; Helper service unavailable, "
                         "falling back to direct Core",
                         LogLevel::warning),
              1);
    // The resolver then picks the direct launcher.
    auto direct = std::make_shared<DirectCoreLauncher>("/nonexistent", helper.clock);
    HelperLauncherResolver resolver(direct, std::make_shared<HelperLauncher>(client),
                                    [&client] { return client.readiness(); });
    EXPECT_EQ(runSync(resolver.resolve()), direct);
    EXPECT_EQ(runSync(resolver.resolve()), direct);  // every resolution, not only the first
  }
  HelperClient client(helper.options());
  EXPECT_EQ(runSync(client.readiness(true, 0s)), HelperReadiness::notReady);
  // This covers the client with the empty digest as well, since both were pointed at the same
  // server.
  EXPECT_EQ(helper.connections, 0);
  EXPECT_TRUE(helper.requests.empty());

  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  auto o = helper.options();
  // The port has to be read before close(), as a server that no longer listens reports 0. Once
  // closed, nobody accepts there and the connection is refused.
  o.port = closed.serverPort();
  closed.close();
  HelperClient refused(o);
  LogCapture logs;
  EXPECT_EQ(runSync(refused.readiness()), HelperReadiness::notReady);
  EXPECT_EQ(logs.count("helper ping failed: ", LogLevel::warning), 1);
}

// The program ends while pings are on their way to a helper that never answers: each ends as
// not ready (the wait for the service as not come) at once, and nothing that resumes afterwards
// touches the client or its clock.
TEST(HelperClient, PingsInFlightWhenTheClientGoesEndAndNeverTouchItAgain) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // The accepted sockets are kept but not answered or closed, so the pings stay in flight until
  // the test lets go of them.
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = silent.nextPendingConnection()) held.push_back(s);
  });
  // Lends only its options; the port and the clock are replaced below, and no request reaches it.
  ScriptedHelper helper;
  testing::ClosableClock clock;
  auto o = helper.options();
  o.port = silent.serverPort();
  o.clock = &clock;
  auto client = std::make_unique<HelperClient>(o);
  auto ping = spawn(client->readiness(true, 5s));
  auto wait = spawn(client->waitForHelperService());
  // Both connections must be in before the client goes; otherwise a ping that had not yet started
  // would be tested instead of one in flight.
  ASSERT_TRUE(testing::waitUntil([&] { return held.size() == 2; }));

  LogCapture logs;
  // The order is that of the program's end: the client goes first, then its clock is marked
  // closed, so a resumed ping that still used the clock would do so after this mark.
  client.reset();
  clock.closed = true;
  EXPECT_EQ(runSync(ping, 10s), HelperReadiness::notReady);
  EXPECT_FALSE(runSync(wait, 10s));
  // Closing the sockets produces the last network events the pings could react to, and drain()
  // lets what is pending run before the log is checked.
  for (QTcpSocket* s : held) s->close();
  testing::drain();
  EXPECT_EQ(logs.count("helper ping failed", LogLevel::warning), 0);
}

// Returns the HelperException that the call throws, by value so that it outlives the handler. When
// nothing is thrown the code is "none", which fails the caller's comparison; an exception of
// another type passes through to the test.
template <class F>
HelperException helperFailure(F&& f) {
  try {
    f();
  } catch (const HelperException& e) {
    return e;
  }
  return HelperException("none", "no failure");
}

// The table holds the replies that must become exceptions, the part after it those that succeed. A
// start needs exactly status 200, the session that was asked for and a positive process id: the
// 202 row fails although its body is valid. An error body in the helper's JSON form passes on its
// code and message, while plain text such as "oops" becomes transportError.
TEST(HelperClient, StartAndStopReplies) {
  struct Case {
    bool start;
    ScriptedHelper::Reply reply;
    std::string code;
    std::string message;
  };
  const std::string ok = R"({"sessionId":")" + kSession + R"(","pid":77})";
  const Case cases[] = {
      {true,
       {200, R"({"sessionId":")" + kSession + R"(","pid":0})", {}},
       "invalidResponse",
       "Helper returned an invalid start response"},
      // A process id beyond the signed 64-bit range is not a process (it would wrap negative).
      {true,
       {200, R"({"sessionId":")" + kSession + R"(","pid":9223372036854775808})", {}},
       "invalidResponse",
       "Helper returned an invalid start response"},
      {true,
       {200, R"({"sessionId":"ffffffffffffffffffffffffffffffff","pid":5})", {}},
       "invalidResponse",
       "Helper returned an invalid start response"},
      {true, {202, ok, {}}, "unexpectedStatus", "Helper start returned HTTP 202"},
      {true,
       {500,
        R"j({"code":"processLaunchFailed","message":"blocked (os error 1260)","details":{"osError":1260}})j",
        {}},
       "processLaunchFailed",
       "blocked (os error 1260)"},
      {true, {500, "oops", {}}, "transportError", "Helper start request failed"},
      {false,
       {409,
        R"({"sessionId":")" + kSession + R"(","stopped":false,"reason":"sessionMismatch"})",
        {}},
       "sessionMismatch",
       "Helper refused to stop the requested Core session"},
      {false,
       {200, R"({"sessionId":")" + kSession + R"(","stopped":false})", {}},
       "invalidResponse",
       "Helper returned an invalid stop response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    ScriptedHelper helper;
    helper.replies.push_back(c.reply);
    HelperClient client(helper.options());
    auto e = helperFailure([&] {
      if (c.start) {
        runSync(
            client.start("\\\\.\\pipe\\PondelCore_" + QString::fromStdString(kSession), kSession));
      } else {
        runSync(client.stop(kSession));
      }
    });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    // The only row whose body has details; for the others the optional may be empty and must not
    // be dereferenced.
    if (c.code == "processLaunchFailed") {
      EXPECT_EQ(e.details()->at("osError"), json::value(1260));
    }
  }
  ScriptedHelper helper;
  helper.replies.push_back({200, ok, {}});
  helper.replies.push_back(
      {200, R"({"sessionId":")" + kSession + R"(","stopped":false,"reason":"notRunning"})", {}});
  HelperClient client(helper.options());
  auto started = runSync(client.start("\\\\.\\pipe\\PondelCore_x", kSession));
  EXPECT_EQ(started.pid, 77);
  // Having nothing to stop is an answer, not a failure: stopped is false with the reason
  // notRunning. The last row of the table has the same false without a reason, and that one is
  // refused.
  EXPECT_FALSE(runSync(client.stop(kSession)).stopped);
  // The raw string shows the JSON as sent: the address \\.\pipe\PondelCore_x has each backslash
  // doubled. The order of the keys is part of the comparison.
  EXPECT_EQ(helper.requests[0],
            R"(POST /start HTTP/1.1 {"address":"\\\\.\\pipe\\PondelCore_x","sessionId":")" +
                kSession + R"("})");
  EXPECT_EQ(helper.requests[1], R"(POST /stop HTTP/1.1 {"sessionId":")" + kSession + R"("})");
  // A session identifier in upper case is refused before any request.
  auto e = helperFailure([&] { runSync(client.start("p", "00112233445566778899AABBCCDDEEFF")); });
  EXPECT_EQ(e.code(), "invalidSessionId");
  // Still the two requests from above, so the refused start sent nothing.
  EXPECT_EQ(helper.requests.size(), 2u);
}

// Any local user may serve the helper's port while no helper runs. A server of another user that
// answers exactly as the helper would is never the helper: not ready, and no start goes to it.
TEST(HelperClient, AHelperPortServedByAnotherUserIsNeverTrusted) {
  testing::SecondUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  const std::string path = kHelperPath.toStdString();
  const std::string started = R"({"sessionId":")" + kSession + R"(","pid":77})";
  // Builds a complete reply with the right protocol header and length, so that nothing in its
  // content gives the other server away.
  auto reply = [](const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nx-pondel-helper-protocol: 6\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  testing::ForeignHttpServer impostor(
      user, {{"GET /ping", reply("text/plain", path)},
             {"POST /start", reply("application/json", started)}});
  ASSERT_GT(impostor.port(), 0);
  // A token of this user for that port, as a helper that ran there before would have left it.
  const std::filesystem::path tokens = platform::HelperTokenFolder(impostor.port());
  std::filesystem::create_directories(tokens);
  // Removes the token folder however the test ends, as a failed ASSERT returns early; a token left
  // behind could affect later runs on the same port.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{tokens};
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read back below.
    std::ofstream(platform::HelperTokenFile(tokens, ::geteuid())) << std::string(64, 'a');
  }
  // Shows that the token can be found for this port; without that, its absence from the request
  // would prove nothing.
  ASSERT_EQ(platform::ReadHelperToken(impostor.port(), ::geteuid()), std::string(64, 'a'));
  common::QtClock clock;
  HelperClient::Options o;
  o.port = impostor.port();
  o.helperPath = [] { return kHelperPath; };
  o.coreSha256 = [] { return kDigest; };
  o.clock = &clock;
  HelperClient client(o);
  LogCapture logs;
  EXPECT_EQ(runSync(client.readiness()), HelperReadiness::notReady);
  // It was asked and answered as the helper would: only its owner tells it apart. The user's
  // token was not in the request ('T' would come first).
  EXPECT_EQ(impostor.process().nextReport(), 'R');
  EXPECT_EQ(logs.count("helper port is not served by the administrator", LogLevel::warning), 1);
  auto e = helperFailure([&] {
    runSync(client.start("\\\\.\\pipe\\PondelCore_" + QString::fromStdString(kSession), kSession));
  });
  EXPECT_EQ(e.code(), "untrustedHelper");
  EXPECT_EQ(e.message(), "Helper port is not served by the administrator");
  // The start never reached it: the pipe's address and the session stay with the application.
  EXPECT_EQ(impostor.process().nextReport(std::chrono::milliseconds(200)), -1);
}

// A start that fails through the helper must be followed by a stop for the same session, whether
// or not the direct launcher then takes over. A launch or verification failure leads to the direct
// core; internalError goes on to the caller.
TEST(HelperLauncher, AFailedStartReleasesTheSessionAndOnlyLaunchFailuresFallBack) {
  struct Case {
    std::string code;
    bool fallsBack;
  };
  for (const auto& c : {Case{"processLaunchFailed", true}, Case{"coreVerificationFailed", true},
                        Case{"internalError", false}}) {
    SCOPED_TRACE(c.code);
    ScriptedHelper helper;
    helper.replies.push_back({500, R"({"code":")" + c.code + R"(","message":"no"})", {}});
    // Answers the stop that follows the failed start. Without it that stop would get the scripted
    // server's default 500.
    helper.replies.push_back(
        {200, R"({"sessionId":")" + kSession + R"(","stopped":false,"reason":"notRunning"})", {}});
    HelperClient client(helper.options());
    // A program that exists and exits at once, so the direct start can succeed without a real
    // core.
    auto direct = std::make_shared<DirectCoreLauncher>("/bin/true", helper.clock);
    FallbackCoreLauncher fallback(std::make_shared<HelperLauncher>(client), direct);
    LogCapture logs;
    try {
      auto lease = runSync(fallback.start("p", kSession));
      // Reaching this line for internalError would mean a fallback that must not happen; the
      // handler below checks the opposite for the other two codes.
      EXPECT_TRUE(c.fallsBack);
      EXPECT_EQ(lease->owner(), CoreProcessOwner::direct);
      EXPECT_EQ(lease->sessionId(), kSession);
      EXPECT_TRUE(logs.contains("Helper could not start the Core (HelperException(" + c.code +
                                ", no, null)); falling back to direct Core"));
      // The lease now owns a directly started process, which is ended here before the next case.
      runSync(lease->stop(10s));
    } catch (const HelperException& e) {
      EXPECT_FALSE(c.fallsBack);
      EXPECT_EQ(e.code(), c.code);
    }
    ASSERT_EQ(helper.requests.size(), 2u);
    EXPECT_TRUE(helper.requests[1].starts_with("POST /stop"));
  }
}

// With the helper out of reach, a stop cannot be confirmed by it, so the lease asks the probe
// about the process. A process that is gone releases the session; one still alive leaves the stop
// failed, since the core may be running.
TEST(HelperCoreLease, UnreachableHelperCountsAsStoppedOnlyWhenTheCoreIsGone) {
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  common::QtClock clock;
  HelperClient::Options o;
  o.port = closed.serverPort();
  o.clock = &clock;
  closed.close();
  HelperClient client(o);
  for (bool alive : {false, true}) {
    int probes = 0;
    auto lease = std::make_shared<HelperCoreLease>(
        kSession, 4321, client, [&probes, alive](qint64 pid) -> QCoro::Task<bool> {
          ++probes;
          co_return alive;
        });
    LogCapture logs;
    // Two stops before the first completes share one attempt.
    auto a = lease->stop(10s);
    auto b = lease->stop(10s);
    // Equal handles show that the second call joined the attempt under way and did not start its
    // own.
    EXPECT_TRUE(a == b);
    if (!alive) {
      EXPECT_EQ(runSync(a), (CoreProcessStopResult{false, true}));
      EXPECT_TRUE(logs.contains("Helper is unreachable and Core 4321 has already exited; session " +
                                kSession + " is released"));
    } else {
      auto e = helperFailure([&] { runSync(a); });
      EXPECT_EQ(e.code(), "transportError");
    }
    // One probe for two stops: the shared attempt looked at the process once.
    EXPECT_EQ(probes, 1);
  }
}

// Each text that is not a JSON object with a digest of the exact form gives no value and no
// exception: upper case, 63 characters, a number, an array and broken JSON. Other keys beside the
// digest do no harm.
TEST(CoreManifest, OnlyA64CharacterLowercaseDigestIsRead) {
  testing::TempDir dir;
  const QString path = QString::fromStdString(dir.path()) + "/manifest.json";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"coreSha256":")" + kDigest + R"(","other":1})", kDigest},
      {R"({"coreSha256":")" + std::string(64, 'A') + R"("})", std::nullopt},
      {R"({"coreSha256":")" + std::string(63, 'a') + R"("})", std::nullopt},
      {R"({"coreSha256":7})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {"{broken", std::nullopt},
  };
  // One reader serves all the cases and is made before the file exists, so it must read the file
  // anew on each call; a remembered result would fail here.
  CoreManifest manifest(QString::fromStdString(dir.path()));
  EXPECT_EQ(manifest.readCoreSha256(), std::nullopt);  // no file
  for (const auto& c : cases) {
    QFile f(path);
    // Truncated because the texts differ in length: the end of a longer one would otherwise stay
    // behind a shorter one.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.text.data(), static_cast<qint64>(c.text.size()));
    // Closing writes out the buffered text, which the reader opens by itself on the next line.
    f.close();
    EXPECT_EQ(manifest.readCoreSha256(), c.expected) << c.text;
  }
}

TEST(ProcessProbe, GoneAndDoubtfulProcesses) {
  // Zero and negative numbers name no single process, and kill(2) would take them as process
  // groups, so they have to count as gone.
  EXPECT_FALSE(runSync(isProcessAlive(0)));
  EXPECT_FALSE(runSync(isProcessAlive(-5)));
  EXPECT_TRUE(runSync(isProcessAlive(::getpid())));
  // Process 1 exists on a running Linux system but usually belongs to root, so a process this user
  // may not signal must still count as alive.
  EXPECT_TRUE(runSync(isProcessAlive(1)));
  EXPECT_FALSE(runSync(isProcessAlive(4194304 + 7)));  // above the kernel's pid limit
}

}  // namespace
}  // namespace velora::app
