#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/config/desktop/error_texts.h"
#include "app/config/desktop/file_cache.h"
#include "app/config/desktop/profile_files.h"
#include "app/config/desktop/request.h"
#include "app/config/desktop/script_evaluator.h"
#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launch_policy.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/rpc.h"
#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::runSync;
using testing::TempDir;
using testing::waitUntil;

// A loopback HTTP server standing in for the outside: each path has a canned answer, or is held
// open without one until the test releases it.
class FakeHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool held = false;
    // When set: the body is this many filler bytes, written a chunk at a time as the client
    // reads, announced with `length` (none: no length, the end of the body is the close), and the
    // connection stays open afterwards when `open`.
    qint64 stream = 0;
    std::optional<qint64> length;
    bool open = false;
  };
  // A plain server, or a TLS one when a configuration with a certificate is given.
  explicit FakeHttp(std::optional<QSslConfiguration> tls = std::nullopt)
      : server_(tls ? new QSslServer : new QTcpServer) {
    if (tls) static_cast<QSslServer*>(server_.get())->setSslConfiguration(*tls);
    server_->listen(QHostAddress::LocalHost, 0);
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
      while (QTcpSocket* s = server_->nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onRead(s); });
        if (s->bytesAvailable() > 0) onRead(s);
      }
    });
  }
  quint16 port() const { return server_->serverPort(); }
  QString url(const std::string& path) const {
    return QString("%1://127.0.0.1:%2%3")
        .arg(qobject_cast<QSslServer*>(server_.get()) ? "https" : "http")
        .arg(server_->serverPort())
        .arg(QString::fromStdString(path));
  }
  void set(const std::string& path, Answer a) { answers_[path] = std::move(a); }
  void release(const std::string& path) {
    answers_[path].held = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->first == path && it->second) {
        reply(it->second, answers_[path]);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  int requests(const std::string& path) const {
    auto it = seen_.find(path);
    return it == seen_.end() ? 0 : it->second;
  }
  std::string lastRequest;

 private:
  void onRead(QTcpSocket* s) {
    QByteArray& buf = buffers_[s];
    buf += s->readAll();
    if (!buf.contains("\r\n\r\n")) return;
    lastRequest = buf.toStdString();
    const QList<QByteArray> line = buf.left(buf.indexOf("\r\n")).split(' ');
    std::string path = line.size() > 1 ? line[1].toStdString() : "/";
    buf.clear();
    ++seen_[path];
    const Answer& a = answers_[path];
    if (a.held) {
      waiting_.emplace_back(path, QPointer<QTcpSocket>(s));
      return;
    }
    reply(s, a);
  }
  static void reply(QTcpSocket* s, const Answer& a) {
    if (a.stream > 0) {
      streamReply(s, a);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                      " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + a.body;
    s->write(out.data(), static_cast<qint64>(out.size()));
    s->disconnectFromHost();
  }
  static void streamReply(QTcpSocket* s, const Answer& a) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.length) head += "Content-Length: " + std::to_string(*a.length) + "\r\n";
    head += "\r\n";
    s->write(head.data(), static_cast<qint64>(head.size()));
    auto left = std::make_shared<qint64>(a.stream);
    const bool open = a.open;
    auto more = [s, left, open] {
      if (*left == 0) return;
      if (s->bytesToWrite() > (1 << 20)) return;
      const qint64 n = std::min<qint64>(*left, 1 << 20);
      s->write(QByteArray(static_cast<qsizetype>(n), 'x'));
      *left -= n;
      if (*left == 0 && !open) s->disconnectFromHost();
    };
    QObject::connect(s, &QTcpSocket::bytesWritten, s, more);
    more();
  }
  std::unique_ptr<QTcpServer> server_;
  std::map<std::string, Answer> answers_;
  std::map<QTcpSocket*, QByteArray> buffers_;
  std::vector<std::pair<std::string, QPointer<QTcpSocket>>> waiting_;
  std::map<std::string, int> seen_;
};

std::vector<IpEndpoint> endpoints(const FakeHttp& http, int n) {
  std::vector<IpEndpoint> out;
  for (int i = 0; i < n; ++i) out.push_back({http.url("/ip" + std::to_string(i)), &models::ipInfoFromIpCcJson});
  return out;
}

TEST(IpCheckTest, TheFirstUsableAnswerWins) {
  FakeHttp http;
  http.set("/ip0", {200, R"({"ip":"203.0.113.1"})"});  // lacks its fields
  http.set("/ip1", {200, R"({"ip":"203.0.113.7","cc":"NL"})", {}, true});
  http.set("/ip2", {200, R"({"ip":"198.51.100.9","cc":"DE"})", {}, true});
  http.set("/ip3", {500, ""});
  ManualClock clock;
  Request::Options o;
  o.endpoints = endpoints(http, 4);
  o.clock = &clock;
  Request request(o);
  CancelToken token;
  auto f = request.checkIp(token);
  ASSERT_TRUE(waitUntil([&] { return http.requests("/ip1") && http.requests("/ip2"); }));
  EXPECT_FALSE(f.isCompleted());
  http.release("/ip1");
  auto r = runSync(f);
  EXPECT_FALSE(r.cancelled);
  ASSERT_TRUE(r.ip);
  EXPECT_EQ(r.ip->ip, "203.0.113.7");
  EXPECT_EQ(r.ip->countryCode, "NL");
  // The winner ended the check: the token aborted the request still open.
  EXPECT_TRUE(token.isCancelled());
  http.release("/ip2");
  testing::drain();
  EXPECT_EQ(runSync(f).ip->ip, "203.0.113.7");
  // The plain client's agent.
  EXPECT_NE(http.lastRequest.find(Request::kPlainUserAgent), std::string::npos);
}

TEST(IpCheckTest, AllFailingGivesSuccessWithoutAnAnswer) {
  FakeHttp http;
  http.set("/ip0", {200, "not json"});
  http.set("/ip1", {200, ""});
  http.set("/ip2", {404, "{}"});
  http.set("/ip3", {200, R"({"ip":1,"cc":"NL"})"});
  ManualClock clock;
  Request::Options o;
  o.endpoints = endpoints(http, 4);
  o.endpoints.push_back({"http://127.0.0.1:1/refused", &models::ipInfoFromIpCcJson});
  o.clock = &clock;
  Request request(o);
  auto r = runSync(request.checkIp(CancelToken{}));
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.ip);
}

// An answer padded beyond its bound is refused, although its record would read.
TEST(IpCheckTest, AnOverlongAnswerCountsAsThatServiceFailing) {
  FakeHttp http;
  http.set("/ip0", {200, R"({"ip":"203.0.113.7","cc":"NL"})" + std::string(size_t{8} << 20, ' ')});
  ManualClock clock;
  Request::Options o;
  o.endpoints = endpoints(http, 1);
  o.clock = &clock;
  Request request(o);
  testing::LogCapture logs;
  auto r = runSync(request.checkIp(CancelToken{}));
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.ip);
  EXPECT_EQ(logs.count("checkIp error answer over 65536 bytes from " +
                           http.url("/ip0").toStdString(),
                       common::LogLevel::warning),
            1);
}

TEST(IpCheckTest, ServicesThatNeverAnswerCountAsFailedAfterTheLimit) {
  FakeHttp http;
  for (int i = 0; i < 3; ++i) http.set("/ip" + std::to_string(i), {200, "{}", {}, true});
  ManualClock clock;
  Request::Options o;
  o.endpoints = endpoints(http, 3);
  o.clock = &clock;
  Request request(o);
  auto f = request.checkIp(CancelToken{});
  ASSERT_TRUE(waitUntil([&] { return http.requests("/ip2") == 1; }));
  clock.advance(Request::kIpCheckLimit - 1ms);
  testing::drain();
  EXPECT_FALSE(f.isCompleted());
  clock.advance(1ms);
  auto r = runSync(f);
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.ip);
}

TEST(IpCheckTest, CancellingTheTokenSaysSo) {
  FakeHttp http;
  for (int i = 0; i < 2; ++i) http.set("/ip" + std::to_string(i), {200, "{}", {}, true});
  ManualClock clock;
  Request::Options o;
  o.endpoints = endpoints(http, 2);
  o.clock = &clock;
  Request request(o);
  CancelToken token;
  auto f = request.checkIp(token);
  ASSERT_TRUE(waitUntil([&] { return http.requests("/ip1") == 1; }));
  token.cancel();
  auto r = runSync(f);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ip);

  // A token cancelled before the check says so at once, without waiting for the time limit.
  CancelToken early;
  early.cancel();
  auto g = request.checkIp(early);
  auto e = runSync(g);
  EXPECT_TRUE(e.cancelled);
  EXPECT_FALSE(e.ip);
}

TEST(RequestTest, TheProxyIsChosenPerRequest) {
  manager::HttpPolicyState state;
  PolicyProxyFactory factory([&state] { return state; });
  auto query = [&](const char* url) {
    return factory.queryProxy(QNetworkProxyQuery(QUrl(url))).front();
  };
  EXPECT_EQ(query("https://a.invalid/").type(), QNetworkProxy::NoProxy);
  state.isStart = true;
  state.mixedPort = 7899;
  state.credentials = {"u:p:q"};
  QNetworkProxy p = query("https://a.invalid/");
  EXPECT_EQ(p.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(p.hostName(), "localhost");
  EXPECT_EQ(p.port(), 7899);
  EXPECT_EQ(p.user(), "u");
  EXPECT_EQ(p.password(), "p:q");
  EXPECT_EQ(query("http://127.0.0.1:5/").type(), QNetworkProxy::NoProxy);
}

// A core stand-in: accepts files whose text starts with "proxies:", else gives its reason.
ConfigCheck scriptedCheck(std::vector<std::string>* seen) {
  return [seen](std::string path) -> QCoro::Task<std::string> {
    seen->push_back(path);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    co_return text.rfind("proxies:", 0) == 0 ? std::string() : std::string("yaml: bad document");
  };
}

std::string read(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProfileFilesTest, ADownloadIsCheckedAndReplacesTheOldFileWhileARefusedOneLeavesIt) {
  TempDir tmp;
  manager::AppPath paths{tmp.path() + "/home", tmp.path(), "", ""};
  FakeHttp http;
  http.set("/good?token=secret",
           {200,
            "proxies: []\n",
            {{"content-disposition", "attachment; filename=\"x.yaml\"; filename*=UTF-8''My%20Sub"},
             {"subscription-userinfo", "upload=1; download=2; total=30; expire=40"}}});
  http.set("/bad", {200, "rules: [\n"});
  http.set("/gone?token=secret", {404, ""});
  ManualClock requestClock;
  Request::Options o;
  o.clock = &requestClock;
  o.userAgent = [] { return std::string("Pondel/v1 test"); };
  Request request(o);
  ProfileFiles files(paths, request);
  std::vector<std::string> checked;

  models::Profile p;
  p.id = 77;
  p.label = "  ";
  p.url = http.url("/good?token=secret").toStdString();
  fs::create_directories(paths.profilesPath());
  std::ofstream(files.profilePath(p)) << "proxies: [old]\n";

  auto saved = runSync(files.update(p, scriptedCheck(&checked)));
  EXPECT_EQ(saved.label, "My Sub");
  ASSERT_TRUE(saved.subscriptionInfo);
  EXPECT_EQ(saved.subscriptionInfo->total, 30);
  EXPECT_TRUE(saved.lastUpdateDate);
  EXPECT_EQ(read(files.profilePath(p)), "proxies: []\n");
  EXPECT_NE(http.lastRequest.find("User-Agent: Pondel/v1 test"), std::string::npos);
  // The core was asked about a candidate file, never about the profile's own file.
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_NE(checked[0], files.profilePath(p));
  EXPECT_FALSE(fs::exists(checked[0]));
  struct stat st {};
  ASSERT_EQ(::stat(files.profilePath(p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused: the old file stays and the reason reaches the caller; nothing is left behind.
  saved.url = http.url("/bad").toStdString();
  try {
    runSync(files.update(saved, scriptedCheck(&checked)));
    ADD_FAILURE() << "a refused configuration was saved";
  } catch (const MessageException& e) {
    EXPECT_STREQ(e.what(), "yaml: bad document");
  }
  EXPECT_EQ(read(files.profilePath(p)), "proxies: []\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths.profilesPath())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A failed download is logged without its token and leaves the file.
  testing::LogCapture logs;
  saved.url = http.url("/gone?token=secret").toStdString();
  EXPECT_THROW(runSync(files.update(saved, scriptedCheck(&checked))), std::runtime_error);
  EXPECT_EQ(read(files.profilePath(p)), "proxies: []\n");
  EXPECT_EQ(logs.count("getFileResponseForUrl error", common::LogLevel::warning), 1);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// A provider's server decides what it sends: a body over the bound fails the download whether
// it is announced or not, and so does a body that never ends; the profile's file stays as it was.
TEST(ProfileFilesTest, AnOversizedOrEndlessDownloadFailsAndLeavesTheFile) {
  using K = HttpException::Kind;
  const qint64 cap = Request::kMaxDownloadBytes;
  const struct Row {
    const char* name;
    FakeHttp::Answer answer;
    bool runOutTheClock;
    K kind;
  } rows[] = {
      {"announced over the bound",
       {200, "", {}, false, 1, cap + 1, true}, false, K::badResponse},
      {"unannounced over the bound", {200, "", {}, false, cap + 1, std::nullopt}, false,
       K::badResponse},
      {"dripping", {200, "", {}, false, 1, 1000, true}, true, K::connectionTimeout},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    manager::AppPath paths{tmp.path() + "/home", tmp.path(), "", ""};
    FakeHttp http;
    http.set("/sub", row.answer);
    ManualClock clock;
    Request::Options o;
    o.clock = &clock;
    Request request(o);
    ProfileFiles files(paths, request);
    models::Profile p;
    p.id = 5;
    p.url = http.url("/sub").toStdString();
    fs::create_directories(paths.profilesPath());
    std::ofstream(files.profilePath(p)) << "proxies: [old]\n";
    std::vector<std::string> checked;
    auto update = spawn(files.update(p, scriptedCheck(&checked)));
    if (row.runOutTheClock) {
      ASSERT_TRUE(waitUntil([&] { return http.requests("/sub") == 1; }));
      clock.advance(Request::kDownloadLimit);
    }
    try {
      runSync(update, 30s);
      ADD_FAILURE() << "the download was taken";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.kind(), row.kind);
    }
    EXPECT_TRUE(checked.empty());
    EXPECT_EQ(read(files.profilePath(p)), "proxies: [old]\n");
  }
}

// The program ends while a download waits on a server that has not answered: it fails as
// cancelled at once, and what the server sends afterwards never reaches the requester or its
// clock.
TEST(ProfileFilesTest, ADownloadInFlightWhenItsRequesterGoesFailsAndNeverTouchesItAgain) {
  FakeHttp http;
  http.set("/sub", {200, "proxies: []\n", {}, true});
  testing::ClosableClock clock;
  Request::Options o;
  o.clock = &clock;
  auto request = std::make_unique<Request>(o);
  auto download = spawn(request->getFileResponseForUrl(http.url("/sub")));
  ASSERT_TRUE(waitUntil([&] { return http.requests("/sub") == 1; }));
  request.reset();
  clock.closed = true;
  try {
    runSync(download, 10s);
    ADD_FAILURE() << "the download was taken";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.kind(), HttpException::Kind::cancel);
  }
  http.release("/sub");
  testing::drain();
}

TEST(ProfileFilesTest, MissingFilesAreFetchedOnlyWithAnAddress) {
  TempDir tmp;
  manager::AppPath paths{tmp.path() + "/home", tmp.path(), "", ""};
  FakeHttp http;
  http.set("/sub", {200, "proxies: []\n"});
  ManualClock clock;
  Request::Options ro;
  ro.clock = &clock;
  Request request(std::move(ro));
  ProfileFiles files(paths, request);
  std::vector<std::string> checked;
  models::Profile p;
  p.id = 5;
  p.label = "Kept";
  EXPECT_FALSE(runSync(files.checkAndUpdateAndCopy(p, scriptedCheck(&checked))));
  p.url = http.url("/sub").toStdString();
  auto fetched = runSync(files.checkAndUpdateAndCopy(p, scriptedCheck(&checked)));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->label, "Kept");
  EXPECT_EQ(http.requests("/sub"), 1);
  EXPECT_FALSE(runSync(files.checkAndUpdateAndCopy(p, scriptedCheck(&checked))));
  EXPECT_EQ(http.requests("/sub"), 1);
}

TEST(ScriptTest, AnswersFailuresAndARunawayScript) {
  ManualClock clock;
  ScriptEvaluator evaluator(clock, 5s);
  boost::json::object config{{"mode", "rule"}};
  auto out = runSync(handleEvaluate(evaluator,
                                    "function main(c) { c.mode = 'global'; c.n = "
                                    "Object.keys(c['proxy-providers']).length; return c; }",
                                    config));
  EXPECT_EQ(out.at("mode"), "global");
  EXPECT_EQ(out.at("n").to_number<double>(), 0.0);

  struct Case {
    const char* script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"function main(c) { return [c]; }", "script did not return a configuration object"},
      {"function main(c) { throw new Error('nope'); }", "Error: nope"},
      {"var x = 1;", "Error: script defines no main function"},
      {"function main(c) {", nullptr},
  };
  for (const auto& c : cases) {
    try {
      runSync(handleEvaluate(evaluator, c.script, config));
      ADD_FAILURE() << c.script;
    } catch (const MessageException& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.script;
      }
    }
  }

  // A script that never ends is interrupted by the watchdog when its time is up.
  auto f = spawn(handleEvaluate(evaluator, "function main(c) { for (;;) {} }", config));
  testing::drain();
  EXPECT_FALSE(f.isCompleted());
  clock.advance(5s);
  try {
    runSync(f);
    ADD_FAILURE() << "a runaway script returned";
  } catch (const MessageException& e) {
    EXPECT_STREQ(e.what(), "script stopped after running longer than 5000 ms");
  }
}

TEST(RequestTest, DownloadsFollowTheStoredSettingsAtEachRequest) {
  // The fake stands in for the engine's local mixed port: a proxied request arrives in absolute
  // form, a direct one with its path alone.
  FakeHttp local;
  local.set("http://profiles.invalid/sub?token=t", {200, "proxies: []\n"});
  local.set("/direct", {200, "direct\n"});
  models::Config config;
  config.patchBrannocConfig.mixedPort = local.port();
  config.patchBrannocConfig.globalUa = "Agent/7";
  common::ManualClock clock;
  providers::SettingsContainers settings(config, [](const models::Config&) {});
  bool running = false;
  bool paused = false;
  Request::Options options = Request::fromSettings(
      settings, [&] { return running; }, [&] { return paused; },
      manager::packageUserAgent("1.2.3"));
  options.clock = &clock;
  Request request(options);

  // Stopped: the loopback address and everything else go direct.
  auto direct = runSync(request.getFileResponseForUrl(local.url("/direct")));
  EXPECT_EQ(direct.body, "direct\n");
  EXPECT_NE(local.lastRequest.find("User-Agent: Agent/7\r\n"), std::string::npos);

  // Running: through the local port, with the agent read again at this request.
  running = true;
  settings.patchBrannocConfig.update([](models::PatchBrannocConfig p) {
    p.globalUa = "   ";
    return p;
  });
  auto proxied = runSync(request.getFileResponseForUrl("http://profiles.invalid/sub?token=t"));
  EXPECT_EQ(proxied.body, "proxies: []\n");
  EXPECT_EQ(local.requests("http://profiles.invalid/sub?token=t"), 1);
  EXPECT_NE(local.lastRequest.find("User-Agent: Pondel/v1.2.3 brannoc-verge Platform/windows\r\n"),
            std::string::npos);
  // 127.0.0.1 stays direct while the proxy runs.
  runSync(request.getFileResponseForUrl(local.url("/direct")));
  EXPECT_EQ(local.requests("/direct"), 2);

  // The local credentials and the pause are read at each decision too.
  settings.networkSetting.update([](models::NetworkProps n) {
    n.authentication = {true, "u", "p"};
    return n;
  });
  EXPECT_EQ(manager::findProxyForState(options.policy(), "http://profiles.invalid/"),
            "PROXY u:p@localhost:" + std::to_string(local.port()));
  paused = true;
  EXPECT_EQ(manager::findProxyForState(options.policy(), "http://profiles.invalid/"), "DIRECT");
  // So is the certificate setting.
  EXPECT_TRUE(options.checkCertificate());
  settings.appSetting.update([](models::AppSettingProps a) {
    a.checkCertificate = false;
    return a;
  });
  EXPECT_FALSE(options.checkCertificate());
}

// A self-signed certificate made by the openssl program for one test run.
std::optional<QSslConfiguration> selfSignedTls(const std::string& dir) {
  QProcess p;
  p.start("openssl",
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-days", "1", "-subj", "/CN=Velora Test Issuer", "-keyout",
           QString::fromStdString(dir + "/k.pem"), "-out", QString::fromStdString(dir + "/c.pem")});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return std::nullopt;
  QFile cert(QString::fromStdString(dir + "/c.pem"));
  QFile key(QString::fromStdString(dir + "/k.pem"));
  if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return std::nullopt;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(cert.readAll()));
  tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
  return tls;
}

TEST(RequestTest, UntrustedCertificatesPassOnlyWhenTheUserSwitchedCheckingOff) {
  TempDir tmp;
  auto tls = selfSignedTls(tmp.path());
  ASSERT_TRUE(tls) << "openssl could not make a certificate";
  FakeHttp https(tls);
  https.set("/sub", {200, "proxies: []\n"});
  bool check = true;
  ManualClock requestClock;
  Request::Options o;
  o.clock = &requestClock;
  o.checkCertificate = [&] { return check; };
  Request request(o);
  testing::LogCapture logs;
  try {
    runSync(request.getFileResponseForUrl(https.url("/sub")));
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.kind(), HttpException::Kind::connectionError);
  }
  EXPECT_EQ(https.requests("/sub"), 0);
  check = false;
  EXPECT_EQ(runSync(request.getFileResponseForUrl(https.url("/sub"))).body, "proxies: []\n");
  const std::string prefix = "untrusted certificate for 127.0.0.1:" + std::to_string(https.port()) +
                             " issued by Velora Test Issuer, check: ";
  EXPECT_EQ(logs.count(prefix + "true", common::LogLevel::warning), 1);
  EXPECT_GE(logs.count(prefix + "false", common::LogLevel::warning), 1);
}

TEST(ErrorTextsTest, CompactAndUserFacingTexts) {
  common::Messages messages = [](std::string_view key, const std::vector<std::string>& args) {
    std::string out = "<" + std::string(key);
    for (const auto& a : args) out += " " + a;
    return out + ">";
  };
  smartAppControlStateReader() = [] { return SmartAppControlState::off; };
  using K = HttpException::Kind;
  struct Case {
    std::exception_ptr failure;
    std::string compact;
    std::optional<std::string> network;
    std::string user;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(HttpException(K::badResponse, 404, "http://h/p")),
       "bad response, HTTP 404", "<networkException>", "<networkException>"},
      {std::make_exception_ptr(HttpException(K::connectionTimeout, std::nullopt, "http://h/p")),
       "connection timeout", "<unknownNetworkError>", "<unknownNetworkError>"},
      {std::make_exception_ptr(CoreMethodException("request_bad_response", "503 Unavailable")),
       "CoreMethodException(request_bad_response, 503 Unavailable, null)", "<networkException>",
       "<networkException>"},
      {std::make_exception_ptr(CoreMethodException("request_error", "dial tcp: refused")),
       "CoreMethodException(request_error, dial tcp: refused, null)", "<unknownNetworkError>",
       "<unknownNetworkError>"},
      {std::make_exception_ptr(CoreMethodException("provider_update_error", "bad yaml")),
       "CoreMethodException(provider_update_error, bad yaml, null)", std::nullopt, "bad yaml"},
      {std::make_exception_ptr(ProcessException("VeloraCore.exe", "refused", 1260)), "",
       std::nullopt, "<coreBlockedByPolicyTip 1260>"},
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full", std::nullopt,
       "disk full"},
  };
  for (const auto& c : cases) {
    if (!c.compact.empty()) {
      EXPECT_EQ(compactError(c.failure), c.compact);
    }
    EXPECT_EQ(networkErrorMessage(c.failure, messages), c.network) << c.user;
    EXPECT_EQ(userFacingErrorMessage(c.failure, messages), c.user);
  }
  smartAppControlStateReader() = [] { return SmartAppControlState::on; };
  EXPECT_EQ(
      coreLaunchBlockedMessage(
          std::make_exception_ptr(ProcessException("VeloraCore.exe", "refused", 1260)), messages),
      "<coreBlockedBySmartAppControlTip>");
  smartAppControlStateReader() = readSmartAppControlState;
}

// Reads the stream to its end: the content of the file at each step.
QCoro::Task<std::vector<std::string>> readStream(FileCache& cache, QString url, int* firsts) {
  std::vector<std::string> out;
  auto stream = cache.getFileStreamV2(url, [firsts] { ++*firsts; });
  auto begin = stream.begin();
  auto it = co_await begin;
  while (it != stream.end()) {
    out.push_back(read(*it));
    auto next = ++it;
    co_await next;
  }
  co_return out;
}

TEST(FileCacheTest, CachedCopiesComeFirstAndAreRefreshedOnlyWhenOutdated) {
  TempDir tmp;
  FakeHttp http;
  http.set("/icon.png", {200, "v1"});
  http.set("/broken.png", {500, ""});
  common::WallTime now = std::chrono::system_clock::from_time_t(1'750'000'000);
  ManualClock clock;
  Request::Options ro;
  ro.clock = &clock;
  Request request(std::move(ro));
  FileCache cache({tmp.path() + "/cache", std::chrono::hours(1), [&now] { return now; }}, request);
  using Contents = std::vector<std::string>;
  int firsts = 0;

  // No copy: downloaded, then the first-download callback.
  EXPECT_EQ(runSync(readStream(cache, http.url("/icon.png"), &firsts)), Contents{"v1"});
  EXPECT_EQ(firsts, 1);
  // A valid copy: served without asking the server.
  http.set("/icon.png", {200, "v2"});
  now += std::chrono::minutes(59);
  EXPECT_EQ(runSync(readStream(cache, http.url("/icon.png"), &firsts)), Contents{"v1"});
  EXPECT_EQ(http.requests("/icon.png"), 1);
  // Outdated: the old copy first, then the new one; no callback, since a copy existed.
  now += std::chrono::minutes(2);
  EXPECT_EQ(runSync(readStream(cache, http.url("/icon.png"), &firsts)), (Contents{"v1", "v2"}));
  EXPECT_EQ(firsts, 1);
  // Outdated again and the download fails: the old copy alone, and the stream still ends.
  now += std::chrono::hours(2);
  http.set("/icon.png", {503, ""});
  EXPECT_EQ(runSync(readStream(cache, http.url("/icon.png"), &firsts)), Contents{"v2"});
  // No copy and a failing download: nothing at all.
  EXPECT_EQ(runSync(readStream(cache, http.url("/broken.png"), &firsts)), Contents{});
  EXPECT_EQ(firsts, 1);
  // A damaged validity record counts as no copy.
  http.set("/icon.png", {200, "v3"});
  for (const auto& e : fs::directory_iterator(tmp.path() + "/cache")) {
    if (e.path().extension() == ".valid") std::ofstream(e.path()) << "soon";
  }
  EXPECT_EQ(runSync(readStream(cache, http.url("/icon.png"), &firsts)), Contents{"v3"});
  EXPECT_EQ(firsts, 2);
}

}  // namespace
}  // namespace velora::app
