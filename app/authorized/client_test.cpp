/*
 * Runs the account client against a fake HTTPS service on the loopback address, and checks how the
 * account records read JSON. The fixture supplies the service, a client that trusts its
 * certificate and a clock that moves when a test advances it, so limits of many seconds pass
 * without waiting. A test usually sets a route, spawns a request, runs it to its end and then
 * compares the failure's reason with what the service recorded. The service's request list is the
 * evidence for claims that nothing was sent, or that something was sent once. The record tests at
 * the end need neither service nor client.
 */
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "app/authorized/authorized_testing.h"

namespace velora::authorized::testing {
namespace {

using Reply = FakeAccountService::Reply;

class ClientTest : public AccountFixture {};

// Runs the future to its end and hands back its exception, or null when it succeeded. The reply
// itself is dropped here, but the copy the caller holds shares the result, so f.get() still reads
// it afterwards.
std::exception_ptr failureOf(app::Future<json::object> f) {
  try {
    runSync(f);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The status is judged before the shape of the body: 500 with an array is an HTTP failure, while
// 200 with an array is a format failure. A 401 with an object is an ordinary answer whose reason
// the caller reads. The 503 row shows that a failure still gives the service's own reason when its
// body is an object.
TEST_F(ClientTest, AnswersBelow500AreRepliesAndEverythingElseFailsByKind) {
  const json::object refusal{{"ok", false}, {"reason", "INVALID_CREDENTIALS"}};
  struct Case {
    Reply reply;
    const char* kind;    // "answer", "http", "format"
    const char* reason;  // errorReason of the failure, or the reply's reason
  };
  Reply html;
  html.body = "<html>busy</html>";
  html.contentType = "text/html";
  const std::vector<Case> cases = {
      {FakeAccountService::jsonReply(401, refusal), "answer", "INVALID_CREDENTIALS"},
      {FakeAccountService::jsonReply(503, refusal), "http", "INVALID_CREDENTIALS"},
      {FakeAccountService::jsonReply(500, json::array{1}), "http", "NETWORK_ERROR"},
      {FakeAccountService::jsonReply(200, json::array{1, 2}), "format", "NETWORK_ERROR"},
      {html, "format", "NETWORK_ERROR"},
      {FakeAccountService::jsonReply(200, "text"), "format", "NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    // The handler refers to the loop's row, which is sound because the request is finished before
    // the next round sets its own route for the same path.
    service->route("POST", "/client/login", [&](const auto&) { return c.reply; });
    AuthorizedClient::Call call;
    call.path = "/client/login";
    call.method = "POST";
    call.body = json::object{{"username", "u"}};
    auto f = app::spawn(client->requestJson(call));
    auto failure = failureOf(f);
    if (std::string(c.kind) == "answer") {
      ASSERT_FALSE(failure);
      EXPECT_EQ(textOf(f.get(), "reason"), c.reason);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorReason(failure), c.reason);
    // The two failures share only std::runtime_error as a base, so the handler that runs tells the
    // kind. An exception of another type passes both handlers and fails the test.
    try {
      std::rethrow_exception(failure);
    } catch (const AuthHttpError&) {
      EXPECT_STREQ(c.kind, "http");
    } catch (const AuthFormatError& e) {
      EXPECT_STREQ(c.kind, "format");
      EXPECT_STREQ(e.what(), "Invalid server response");
    }
  }
}

// A service that closes the connection once it has read a request, with no answer: a request
// that changes something (an order, a sign-in, a heartbeat with no body) is sent once and fails
// as a lost answer; a plain read fails as an unreachable service.
TEST_F(ClientTest, ARequestThatChangesSomethingIsSentOnceWhenTheConnectionDropsAfterIt) {
  // The heartbeat row has no body on purpose: what counts is the method, not whether something was
  // uploaded. The plain GET row shows the same dropped connection giving the general reason
  // instead.
  struct Case {
    const char* method;
    const char* path;
    std::optional<json::object> body;
    const char* reason;
  } cases[] = {
      {"POST", "/client/orders", json::object{{"planId", "monthly"}}, "ANSWER_LOST"},
      {"POST", "/client/login", json::object{{"username", "u"}, {"password", "p"}},
       "ANSWER_LOST"},
      {"POST", "/client/heartbeat", std::nullopt, "ANSWER_LOST"},
      {"GET", "/client/plans", std::nullopt, "NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service->route(c.method, c.path, [](const auto&) {
      Reply r;
      r.drop = true;
      return r;
    });
    AuthorizedClient::Call call;
    call.path = c.path;
    call.method = c.method;
    call.body = c.body;
    // Counted before the call, so that the check afterwards measures this request alone. A silent
    // second attempt would show as before + 2, for the GET row too.
    const size_t before = service->count(c.path);
    auto failure = failureOf(app::spawn(client->requestJson(call)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorReason(failure), c.reason);
    EXPECT_EQ(service->count(c.path), before + 1);
    // A call without a body has to arrive with an empty one, not with "null" or "{}".
    EXPECT_EQ(service->requests.back().body, c.body ? json::serialize(*c.body) : "");
  }
  // Answered again, a request goes through as before.
  service->clearRoute("POST", "/client/login");
  // The account has to exist with the password sent below, since the built-in login answer is back
  // in force once the route is cleared.
  service->accounts["u"] = FakeAccountService::Account{"p"};
  AuthorizedClient::Call login;
  login.path = "/client/login";
  login.method = "POST";
  login.body = json::object{{"username", "u"}, {"password", "p"}};
  EXPECT_TRUE(isTrue(runSync(client->requestJson(login)), "ok"));
}

// Two calls with opposite sets of credentials: a session with a device, then a support token
// alone. Checking the absent headers matters as much as the present ones, because a header carried
// over from the first call would send the session token with a public request.
TEST_F(ClientTest, SendsOnlyTheHeadersItIsGiven) {
  AuthorizedClient::Call call;
  call.path = "/client/heartbeat";
  call.method = "POST";
  call.sessionToken = "tok-x";
  call.deviceId = "dev-1";
  runSync(client->requestJson(call));
  AuthorizedClient::Call pub;
  pub.path = "/client/support/public";
  pub.supportToken = "sup-1";
  runSync(client->requestJson(pub));
  ASSERT_EQ(service->requests.size(), 2u);
  const auto& hb = service->requests[0];
  EXPECT_EQ(hb.header("authorization"), "Bearer tok-x");
  EXPECT_EQ(hb.header("x-device-id"), "dev-1");
  EXPECT_EQ(hb.headers.count("x-support-token"), 0u);
  EXPECT_TRUE(hb.body.empty());
  const auto& sp = service->requests[1];
  EXPECT_EQ(sp.method, "GET");
  EXPECT_EQ(sp.header("x-support-token"), "sup-1");
  EXPECT_EQ(sp.headers.count("authorization"), 0u);
  EXPECT_EQ(sp.headers.count("x-device-id"), 0u);
  // A read carries no body: at most an empty length, never a chunked one.
  EXPECT_EQ(sp.headers.count("transfer-encoding"), 0u);
  // The expected value depends on whether the header came at all: "0" when it did, and the empty
  // text that header() gives for a missing one when it did not.
  EXPECT_EQ(sp.header("content-length"), sp.headers.count("content-length") ? "0" : "");
  EXPECT_TRUE(sp.body.empty());
}

TEST_F(ClientTest, AnAddressThatIsNotHttpsSendsNothing) {
  // Using the running service's port means that an address accepted by mistake would lead to a
  // real listener.
  const QString port = QString::number(QUrl(service->baseUrl()).port());
  for (const QString& base : {QString(), QString("http://127.0.0.1:") + port,
                              QString("HTTPS://127.0.0.1:") + port, QString("ftp://x")}) {
    SCOPED_TRACE(base.toStdString());
    auto c = makeClient(base);
    AuthorizedClient::Call call;
    call.path = "/client/plans";
    auto failure = failureOf(app::spawn(c->requestJson(call)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorReason(failure), "AUTH_API_BASE_URL is not configured");
    // Only the type is checked here. The profile call also uses StateError for an unusable answer,
    // so this line does not tell the two causes apart.
    EXPECT_THROW(runSync(c->profile("d", "t")), app::StateError);
  }
  EXPECT_TRUE(service->requests.empty());
}

// The call carries a token, and the empty request list shows that the handshake failed before any
// header was sent. The caller sees the same reason as for an unreachable service.
TEST_F(ClientTest, AServiceWhoseCertificateIsNotTrustedNeverSeesARequest) {
  // The same service, but a client that trusts only the system's authorities.
  auto untrusting = makeClient(service->baseUrl(), /*trustTestCa=*/false);
  AuthorizedClient::Call call;
  call.path = "/client/heartbeat";
  call.method = "POST";
  call.sessionToken = "secret-token";
  auto failure = failureOf(app::spawn(untrusting->requestJson(call)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(errorReason(failure), "NETWORK_ERROR");
  EXPECT_THROW(std::rethrow_exception(failure), AuthHttpError);
  EXPECT_TRUE(service->requests.empty());
}

// Checks the receive limit to the millisecond: still waiting at 19.999 seconds, failed at 20.
TEST_F(ClientTest, ASilentServiceTimesOutOnTheClock) {
  service->route("GET", "/client/plans", [](const auto&) {
    Reply r;
    r.hold = true;
    return r;
  });
  AuthorizedClient::Call call;
  call.path = "/client/plans";
  auto f = app::spawn(client->requestJson(call));
  // The request must have reached the service before the clock moves. Until the handshake is done
  // the shorter connect limit of 12 seconds applies, and it would end the request first.
  ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
  clock.advance(AuthorizedClient::kReceiveLimit - 1ms);
  // Lets work that is already due run, so that the check below would notice a timer that fired too
  // early.
  app::testing::drain();
  EXPECT_FALSE(f.isCompleted());
  clock.advance(1ms);
  auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), AuthHttpError);
}

// The program ends (or a test's fixture goes) while requests are on their way: each fails at
// once, and what the service sends afterwards, an answer or a closed connection, never reaches
// the client or its clock.
TEST_F(ClientTest, RequestsInFlightWhenTheClientGoesFailAndNeverTouchItAgain) {
  // The second round replaces the fixture's service, so the round that answers has to come first.
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered later" : "connection closed later");
    service->route("GET", "/client/plans", [](const auto&) {
      Reply r;
      r.hold = true;
      return r;
    });
    // This client gets a clock of its own, so a timer still pending at the end can only be one
    // that it left behind.
    app::testing::ClosableClock own;
    AuthorizedClient::Options o;
    o.baseUrl = service->baseUrl();
    o.extraCaCertificates = {testTls().ca};
    o.clock = &own;
    auto gone = std::make_unique<AuthorizedClient>(o);
    AuthorizedClient::Call call;
    call.path = "/client/plans";
    std::vector<app::Future<json::object>> inFlight;
    for (int i = 0; i < 2; ++i) inFlight.push_back(app::spawn(gone->requestJson(call)));
    // Both requests must be held by the service before the client goes. Otherwise the test might
    // catch them while still connecting and say nothing about late answers.
    ASSERT_TRUE(waitUntil([&] { return service->held() == 2; }));

    gone.reset();
    // Marked closed as soon as the client is destroyed, and before the service sends anything
    // more, so the late events arrive when the clock is no longer to be used.
    own.closed = true;
    for (auto& f : inFlight) {
      auto failure = failureOf(f);
      ASSERT_TRUE(failure);
      EXPECT_EQ(errorReason(failure), "NETWORK_ERROR");
    }
    if (answer) {
      service->releaseHeld(FakeAccountService::jsonReply(200, json::object{{"ok", true}}));
    } else {
      // Destroying the old service closes the connections it was holding. The fixture's client is
      // then made anew, because the replacement has its own base address.
      service = std::make_unique<FakeAccountService>(testTls());
      ASSERT_TRUE(service->start());
      client = makeClient(service->baseUrl());
    }
    app::testing::drain();
    EXPECT_EQ(own.inner.pending(), 0u);
  }
  // The service still answers a client that stands.
  service->clearRoute("GET", "/client/plans");
  AuthorizedClient::Call plans;
  plans.path = "/client/plans";
  EXPECT_NO_THROW(runSync(client->requestJson(plans)));
}

// A local HTTP proxy that tunnels CONNECT requests to the fake service, counting them.
class TunnelProxy : public QObject {
 public:
  // One newConnection signal can stand for several waiting sockets, so the handler takes them
  // until none is left.
  explicit TunnelProxy(quint16 target) : target_(target) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = server_.nextPendingConnection()) accept(client);
    });
  }
  // Port 0 lets the system choose a free one, which port() then reports.
  bool start() { return server_.listen(QHostAddress::LocalHost, 0); }
  quint16 port() const { return server_.serverPort(); }
  std::vector<std::string> requests;

 private:
  // Links one client socket to one upstream socket. Until the upstream is connected, bytes are
  // gathered in a buffer that the handlers share; after that they are passed through untouched, so
  // the proxy sees nothing but encrypted data. The upstream is a child of the client socket and is
  // deleted with it.
  void accept(QTcpSocket* client) {
    auto* upstream = new QTcpSocket(client);
    auto buffered = std::make_shared<QByteArray>();
    connect(client, &QTcpSocket::readyRead, this, [=, this] {
      if (upstream->state() == QAbstractSocket::ConnectedState) {
        upstream->write(client->readAll());
        return;
      }
      *buffered += client->readAll();
      const int end = buffered->indexOf("\r\n\r\n");
      // Waits for the blank line that ends the request's head. Once connecting has begun, later
      // bytes are just added to the buffer, since a second connectToHost on the same socket would
      // be wrong.
      if (end < 0 || upstream->state() != QAbstractSocket::UnconnectedState) return;
      requests.push_back(buffered->left(buffered->indexOf("\r\n")).toStdString());
      // The client must read the 200 before any tunnelled byte. Here end is where the
      // four-character blank line starts, so mid(end + 4) is what follows the head: with end at 40
      // it begins at 44. Bytes that came while connecting are in the same buffer and go along.
      connect(upstream, &QTcpSocket::connected, client, [=] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        upstream->write(buffered->mid(end + 4));
      });
      // The tunnel leads to the fixed target, whatever host the CONNECT line names. That name is
      // just recorded.
      upstream->connectToHost(QHostAddress::LocalHost, target_);
    });
    connect(upstream, &QTcpSocket::readyRead, client, [=] { client->write(upstream->readAll()); });
    connect(upstream, &QTcpSocket::disconnected, client, [=] { client->disconnectFromHost(); });
    // Deleted later and not at once, because the socket is still sending its own signal at this
    // point.
    connect(client, &QTcpSocket::disconnected, client, [=] { client->deleteLater(); });
  }
  QTcpServer server_;
  quint16 target_;
};

TEST_F(ClientTest, WhileTheProxyRunsRequestsGoThroughItAndTheCertificateIsStillChecked) {
  const quint16 port = QUrl(service->baseUrl()).port();
  TunnelProxy proxy(port);
  ASSERT_TRUE(proxy.start());
  auto policy = [&] {
    manager::HttpPolicyState s;
    s.isStart = true;
    s.mixedPort = proxy.port();
    return s;
  };
  const QString viaName = QStringLiteral("https://localhost:%1").arg(port);
  auto proxied = makeClient(viaName, true, policy);
  AuthorizedClient::Call call;
  call.path = "/client/plans";
  EXPECT_NO_THROW(runSync(proxied->requestJson(call)));
  ASSERT_EQ(proxy.requests.size(), 1u);
  // The proxy is told the host and port and nothing of the path, which travels inside the tunnel.
  EXPECT_EQ(proxy.requests[0], "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1");

  // The same way with a client that does not trust the service: refused, nothing asked.
  const size_t seen = service->requests.size();
  auto untrusting = makeClient(viaName, false, policy);
  EXPECT_THROW(runSync(untrusting->requestJson(call)), AuthHttpError);
  // The second CONNECT shows that the tunnel was opened and that the refusal came from the
  // certificate check inside it, not from a failure to reach the proxy.
  EXPECT_EQ(proxy.requests.size(), 2u);
  EXPECT_EQ(service->requests.size(), seen);

  // The loopback address itself never goes through the proxy.
  auto direct = makeClient(service->baseUrl(), true, policy);
  runSync(direct->requestJson(call));
  EXPECT_EQ(proxy.requests.size(), 2u);
}

// The connect limit covers the TLS handshake and not just the TCP connection: the socket is
// accepted here, yet the request still fails at 12 seconds and not at 20.
TEST_F(ClientTest, APeerThatNeverFinishesTheHandshakeTimesOutAfter12Seconds) {
  QTcpServer silent;  // accepts, then says nothing
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  auto c = makeClient(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
  AuthorizedClient::Call call;
  call.path = "/client/plans";
  auto f = app::spawn(c->requestJson(call));
  // Waits for the TCP connection to stand, so that the handshake is the one thing still missing
  // when the clock moves.
  ASSERT_TRUE(waitUntil([&] { return silent.hasPendingConnections(); }));
  clock.advance(AuthorizedClient::kConnectLimit - 1ms);
  app::testing::drain();
  EXPECT_FALSE(f.isCompleted());
  clock.advance(1ms);
  auto failure = failureOf(f);
  ASSERT_TRUE(failure);
  EXPECT_EQ(errorReason(failure), "NETWORK_ERROR");
}

TEST_F(ClientTest, TheProfileNeedsStatus200AndABody) {
  service->sessions["tok"] = "alice";
  EXPECT_EQ(runSync(client->profile("dev", "tok")), service->profileText);
  EXPECT_EQ(service->requests.back().header("authorization"), "Bearer tok");
  EXPECT_EQ(service->requests.back().header("x-device-id"), "dev");
  // An empty 200 fails as much as a 401 with a JSON body: the text has to be there and the status
  // has to be exactly 200. All four rows end in the same reason.
  for (int status : {200, 204, 401, 404}) {
    SCOPED_TRACE(status);
    service->route("GET", "/client/profile", [status](const auto&) {
      Reply r;
      r.status = status;
      r.body = status == 401 ? "{\"ok\":false}" : "";
      return r;
    });
    try {
      runSync(client->profile("dev", "tok"));
      ADD_FAILURE() << "no failure";
    } catch (const app::StateError& e) {
      EXPECT_EQ(e.message(), "PROFILE_UNAVAILABLE");
    }
  }
}

// ---- Records ----

TEST(AccountRecordsTest, PaymentOrdersAreValidatedByMode) {
  struct Case {
    const char* reply;
    bool valid;
    bool automatic;
  };
  // What makes an order valid depends on its mode. The monitored mode needs a positive whole
  // amount and an expiry, so 990.0 is refused although 990 passes. The qelpay mode needs an amount
  // and either quotaReady as a real boolean or an address that may be opened. The page mode is
  // valid with neither, and is then simply not automatic.
  const std::vector<Case> cases = {
      {R"({"orderNo":"1"})", true, false},  // manual_qr by default
      {R"({"paymentMode":"vmq_monitor","payableCents":990,"expiresAt":"2026-03-01T00:10:00Z"})",
       true, false},
      {R"({"paymentMode":"vmq_monitor","payableCents":0,"expiresAt":"2026-03-01T00:10:00Z"})",
       false, false},
      {R"({"paymentMode":"vmq_monitor","payableCents":990})", false, false},
      {R"({"paymentMode":"vmq_monitor","payableCents":990.0,"expiresAt":"2026-03-01T00:10:00Z"})",
       false, false},
      {R"({"paymentMode":"qelpay","payableCents":990,"quotaReady":true})", true, true},
      {R"({"paymentMode":"qelpay","payableCents":990,"paymentUrl":"https://pay.velora.invalid/o/1"})",
       true, true},
      {R"({"paymentMode":"qelpay","payableCents":990,"paymentUrl":"alipays://platformapi/x"})",
       true, true},
      {R"({"paymentMode":"qelpay","payableCents":990,"paymentUrl":"http://pay.velora.invalid/"})",
       false, false},
      {R"({"paymentMode":"qelpay","payableCents":990,"quotaReady":"true"})", false, false},
      {R"({"paymentMode":"alipay_page"})", true, false},
      {R"({"paymentMode":"alipay_page","quotaReady":true})", true, true},
      {R"({"paymentMode":"alipay_page","paymentUrl":"https://pay.velora.invalid/p"})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto o = json::parse(c.reply).get_object();
    // An invalid order has to throw with one fixed code. A record returned with gaps in it would
    // count as accepted.
    if (!c.valid) {
      try {
        PaymentOrder::fromJson(o);
        ADD_FAILURE() << "accepted";
      } catch (const app::StateError& e) {
        EXPECT_EQ(e.message(), "PAYMENT_ORDER_INVALID");
      }
      continue;
    }
    EXPECT_EQ(PaymentOrder::fromJson(o).isAutomatic(), c.automatic);
  }
}

TEST(AccountRecordsTest, OnlyHttpsAndTheWalletSchemeAreEverOpened) {
  struct Case {
    const char* url;
    bool kept;      // stays the order's paymentUrl (parses with scheme and host)
    bool openable;  // may be handed to the browser
  };
  const std::vector<Case> cases = {
      {"https://pay.velora.invalid/o/1?x=1", true, true},
      {"alipays://platformapi/startapp", true, true},
      {"http://pay.velora.invalid/o/1", true, false},
      {"javascript://pay.velora.invalid/%0Aalert(1)", true, false},
      {"file://host/etc/passwd", true, false},
      {"intent://pay.velora.invalid/#Intent;end", true, false},
      {"https:///nohost", false, false},
      {"data:text/html,hi", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    json::object o{{"orderNo", "1"}, {"paymentMode", "alipay_page"}, {"paymentUrl", c.url}};
    const auto order = PaymentOrder::fromJson(o);
    EXPECT_EQ(order.paymentUrl.has_value(), c.kept);
    EXPECT_EQ(order.openableUrl().has_value(), c.openable);
    // Collects what the opener was given, so that the returned flag and the actual call are
    // checked against each other: one call with true, none with false.
    std::vector<std::string> opened;
    EXPECT_EQ(openPaymentAddress(order, [&](const std::string& u) { opened.push_back(u); }),
              c.openable);
    EXPECT_EQ(opened.size(), c.openable ? 1u : 0u);
  }
  // A monitored order's address is never opened, whatever it is.
  const auto monitored = PaymentOrder::fromJson(
      json::parse(
          R"({"paymentMode":"vmq_monitor","payableCents":1,"expiresAt":"2026-03-01T00:10:00Z",
                      "paymentUrl":"https://pay.velora.invalid/"})")
          .get_object());
  EXPECT_FALSE(openPaymentAddress(monitored, [](const std::string&) { ADD_FAILURE(); }));
}

TEST(AccountRecordsTest, AnnouncementsAndMessagesReadTolerantly) {
  const auto v = json::parse(R"({"title":"  T ","body":"  B  ","endsAt":"2026-03-02T00:00:00Z"})");
  auto a = AuthAnnouncement::fromJson(&v);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "T");
  EXPECT_EQ(a->body, "B");
  EXPECT_TRUE(a->isActive(origin()));
  // The end is exclusive: at exactly endsAt the announcement is already over.
  EXPECT_FALSE(a->isActive(*models::parseIso8601("2026-03-02T00:00:00Z")));
  // A blank body, a missing or unreadable end and a value that is no object each give no
  // announcement and no exception, so a bad announcement cannot spoil the reply it came in.
  for (const char* bad : {R"({"body":" ","endsAt":"2026-03-02T00:00:00Z"})", R"({"body":"B"})",
                          R"({"body":"B","endsAt":"soon"})", R"("text")", "null"}) {
    const auto b = json::parse(bad);
    EXPECT_FALSE(AuthAnnouncement::fromJson(&b)) << bad;
  }
  // A number is taken as its text, and a missing sender counts as the client.
  const auto m = SupportMessage::fromJson(json::object{{"body", 5}});
  EXPECT_EQ(m.sender, "client");
  EXPECT_EQ(m.body, "5");
  EXPECT_TRUE(m.isClient());
  EXPECT_FALSE(SupportMessage::fromJson(json::object{{"sender", "agent"}}).isClient());
  EXPECT_EQ(randomDeviceId().size(), 22u);
}

}  // namespace
}  // namespace velora::authorized::testing
