/*
 * Serves a small account API over HTTPS on the loopback address, with certificates that the
 * openssl command line creates on the spot. Each accepted socket feeds a buffer until one whole
 * request has arrived. The request is then recorded and passed to the handler a test set for its
 * method and path, or else to the built-in answers. The reply is written at once, kept for later
 * release, or replaced by closing the connection. Built-in answers read and change the same public
 * maps that tests fill, so state carries over between requests. Sockets are driven by Qt signals,
 * so the owning thread's event loop must run.
 */
#include "tests/fakes/account/fake_account_service.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <stdexcept>

namespace velora::fakes {

namespace {
// Runs one openssl command in dir, so the relative file names in args land there. A program that
// cannot start, runs past 60 seconds, crashes or exits non-zero ends in an exception that carries
// its stderr text.
void openssl(const QString& dir, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start("openssl", args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    throw std::runtime_error("openssl " + args.join(' ').toStdString() +
                             " failed: " + p.readAllStandardError().toStdString());
  }
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return f.readAll();
}

const char* reasonText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Statuses without a case still get a valid status line: the 409 from registration goes out as
    // "409 Status".
    default:
      return "Status";
  }
}
}  // namespace

// The steps build on each other's files: the extension file and the CA must exist before the
// server request can be signed. The results also stay in dir.
TestTls TestTls::make(const QString& dir) {
  QDir().mkpath(dir);
  QFile ext(QDir(dir).filePath("server.ext"));
  if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write server.ext");
  ext.write(
      "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
      "extendedKeyUsage=serverAuth\n");
  // Closing flushes the text to disk; openssl reads this file in the signing step below.
  ext.close();
  // Self-signed CA. -nodes leaves the key unencrypted, so openssl asks for no passphrase and the
  // key can be loaded without one.
  openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                "/CN=Velora Test Account CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  // The extensions come in through -extfile at signing. Clients match the address they dialled
  // against subjectAltName, so it has to list 127.0.0.1.
  openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
  TestTls tls;
  tls.ca = QSslCertificate(readFile(QDir(dir).filePath("ca.pem")));
  tls.cert = QSslCertificate(readFile(QDir(dir).filePath("server.pem")));
  tls.key = QSslKey(readFile(QDir(dir).filePath("server.key")), QSsl::Ec);
  // The Qt constructors do not throw on unusable PEM data, they yield null objects; without this
  // check the failure would only show up later, in the TLS handshake.
  if (tls.ca.isNull() || tls.cert.isNull() || tls.key.isNull()) {
    throw std::runtime_error("test certificates did not load");
  }
  return tls;
}

// An empty body, invalid JSON and JSON that is not an object all give an empty object, so callers
// see missing fields instead of an error.
json::object FakeAccountService::Request::object() const {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

std::string FakeAccountService::Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

FakeAccountService::FakeAccountService(const TestTls& tls) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(tls.cert);
  config.setPrivateKey(tls.key);
  // Clients are not asked for a certificate of their own; the bearer token identifies them.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_.setSslConfiguration(config);
  // The signal comes once the connection is in the server's queue, so accept() can fetch it
  // straight away.
  QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
}

FakeAccountService::~FakeAccountService() {
  // Aborting can emit "disconnected" at once, and that handler erases from buffers_, which is
  // still alive here. The pointer is null when the socket was already deleted.
  for (auto& [socket, reply] : held_) {
    if (socket) socket->abort();
  }
  // The sockets are deleted with this object's children, after its members are gone; their
  // "disconnected" handlers must not run then, or they erase from a destroyed map.
  for (QSslSocket* s : findChildren<QSslSocket*>()) QObject::disconnect(s, nullptr, this, nullptr);
  for (QSslSocket* s : server_.findChildren<QSslSocket*>()) {
    QObject::disconnect(s, nullptr, this, nullptr);
  }
}

bool FakeAccountService::start() { return server_.listen(QHostAddress("127.0.0.1"), 0); }

// Call after start() has returned true; until then there is no listening port to report.
QString FakeAccountService::baseUrl() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort());
}

void FakeAccountService::route(const std::string& method, const std::string& path,
                               Handler handler) {
  routes_[{method, path}] = std::move(handler);
}

// Later requests get the built-in answer again. Clearing a route that was never set does nothing.
void FakeAccountService::clearRoute(const std::string& method, const std::string& path) {
  routes_.erase({method, path});
}

FakeAccountService::Reply FakeAccountService::jsonReply(int status, const json::value& body) {
  Reply r;
  r.status = status;
  r.body = json::serialize(body);
  return r;
}

// Counts every method together and ignores query strings, since path is stored without them. Held
// and dropped requests count too.
size_t FakeAccountService::count(const std::string& path) const {
  size_t n = 0;
  for (const auto& r : requests) n += r.path == path;
  return n;
}

void FakeAccountService::releaseHeld(std::optional<Reply> replacement) {
  // The list is emptied before anything is written, so held() is already 0 while the replies go
  // out.
  auto held = std::move(held_);
  held_.clear();
  for (auto& [socket, reply] : held) {
    // The client may have gone away while its request was held; its socket is then deleted and the
    // pointer reads null.
    if (!socket) continue;
    Reply r = replacement ? *replacement : reply;
    r.hold = false;
    write(socket, r);
  }
}

void FakeAccountService::accept() {
  // One signal may stand for several waiting connections, so the queue is drained.
  while (QTcpSocket* s = server_.nextPendingConnection()) {
    auto* socket = qobject_cast<QSslSocket*>(s);
    if (!socket) {
      s->deleteLater();
      continue;
    }
    QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
    QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
      buffers_.erase(socket);
      socket->deleteLater();
    });
    // Bytes may have arrived before readyRead was connected, and no further signal would announce
    // them. With nothing to read, this just leaves an empty buffer.
    onData(socket);
  }
}

// Runs for every arriving chunk and parses from the start of the buffer each time, returning early
// until the request is complete.
void FakeAccountService::onData(QSslSocket* socket) {
  QByteArray& buf = buffers_[socket];
  buf += socket->readAll();
  const int end = buf.indexOf("\r\n\r\n");
  if (end < 0) return;
  Request r;
  const QList<QByteArray> lines = buf.left(end).split('\n');
  // value() gives an empty array when a part is missing, so a malformed request line yields an
  // empty method or path rather than an out-of-range access.
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  r.method = first.value(0).toStdString();
  std::string target = first.value(1).toStdString();
  r.path = target.substr(0, target.find('?'));
  size_t length = 0;
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const int colon = line.indexOf(':');
    if (colon < 0) continue;
    const std::string name = line.left(colon).trimmed().toLower().toStdString();
    const std::string value = line.mid(colon + 1).trimmed().toStdString();
    // Names are lower-cased for lookup, and a repeated header keeps its last value.
    r.headers[name] = value;
    if (name == "content-length") length = std::stoul(value);
  }
  // The 4 is the blank-line separator. With headers ending at 100 and a content length of 20,
  // parsing waits for 124 bytes.
  if (static_cast<size_t>(buf.size()) < end + 4 + length) return;
  r.body = buf.mid(end + 4, static_cast<qsizetype>(length)).toStdString();
  buf.clear();
  // Recorded before the handler runs, so a handler finds the current request as the last entry.
  requests.push_back(r);
  Reply reply = handle(r);
  // Drop is tested first and wins when both flags are set.
  if (reply.drop) {
    socket->disconnectFromHost();
    return;
  }
  if (reply.hold) {
    held_.emplace_back(socket, reply);
    return;
  }
  write(socket, reply);
}

void FakeAccountService::write(QSslSocket* socket, const Reply& reply) {
  QByteArray out =
      "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonText(reply.status) + "\r\n";
  out += "Content-Type: " + QByteArray::fromStdString(reply.contentType) + "\r\n";
  out += "Content-Length: " + QByteArray::number(static_cast<qsizetype>(reply.body.size())) +
         "\r\nConnection: close\r\n\r\n";
  out += QByteArray::fromStdString(reply.body);
  socket->write(out);
  // Qt sends the pending bytes before it closes, so the reply is not cut short.
  socket->disconnectFromHost();
}

// Routes match on the exact method and path; a replaced route leaves the built-in state untouched
// unless its handler changes it.
FakeAccountService::Reply FakeAccountService::handle(const Request& r) {
  auto it = routes_.find({r.method, r.path});
  if (it != routes_.end()) return it->second(r);
  return builtIn(r);
}

// The service's own behaviour for the routes a test did not replace.
FakeAccountService::Reply FakeAccountService::builtIn(const Request& r) {
  const json::object body = r.object();
  // A missing key and a value that is not a string both read as empty text.
  auto text = [&](const char* key) -> std::string {
    const auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // The counter is shared with order numbers and support tokens: after "tok-1", the next order is
  // "O-2".
  auto newToken = [&](const std::string& user) {
    std::string token = "tok-" + std::to_string(nextToken++);
    sessions[token] = user;
    return token;
  };
  // Strips the 7 characters of "Bearer " and looks up the rest. The result points into sessions,
  // so it is valid only while that entry exists.
  auto bearerUser = [&]() -> const std::string* {
    const std::string auth = r.header("authorization");
    if (auth.rfind("Bearer ", 0) != 0) return nullptr;
    auto s = sessions.find(auth.substr(7));
    return s == sessions.end() ? nullptr : &s->second;
  };
  auto refuse = [](int status, const char* reason) {
    return jsonReply(status, json::object{{"ok", false}, {"reason", reason}});
  };

  if (r.method == "POST" && r.path == "/client/login") {
    auto a = accounts.find(text("username"));
    if (a == accounts.end() || a->second.password != text("password")) {
      return refuse(401, "INVALID_CREDENTIALS");
    }
    return jsonReply(200, json::object{{"ok", true}, {"token", newToken(a->first)}});
  }
  if (r.method == "POST" && r.path == "/client/register") {
    const std::string user = text("username");
    if (accounts.count(user)) return refuse(409, "USERNAME_TAKEN");
    // The new account starts pending but gets a working token at once, so the client can order and
    // poll before it is active.
    accounts[user] = Account{text("password"), "2099-01-01T00:00:00Z", true};
    json::object reply{{"ok", true},
                       {"token", newToken(user)},
                       {"status", "pending"},
                       {"referralCode", "REF-" + user}};
    if (announcement) reply["announcement"] = *announcement;
    return jsonReply(200, reply);
  }
  // Needs an existing account, changes its password in place and leaves pending as it was.
  if (r.method == "POST" && r.path == "/client/forgot-password") {
    auto a = accounts.find(text("username"));
    if (a == accounts.end()) return refuse(404, "INVALID_CREDENTIALS");
    a->second.password = text("password");
    return jsonReply(200, json::object{{"ok", true}, {"token", newToken(a->first)}});
  }
  if (r.method == "POST" && r.path == "/client/heartbeat") {
    const std::string* user = bearerUser();
    if (!user || r.header("x-device-id").empty()) return refuse(401, "AUTHORIZATION_REQUIRED");
    // A session whose user has no account creates a default one here: not pending, expiring in
    // 2099.
    const Account& a = accounts[*user];
    // A pending account is refused inside a 200 answer, so clients must read "ok" and not just the
    // status.
    json::object reply = a.pending ? json::object{{"ok", false}, {"reason", "ACCOUNT_PENDING"}}
                                   : json::object{{"ok", true},
                                                  {"expiresAt", a.expiresAt},
                                                  {"username", *user}};
    if (announcement) reply["announcement"] = *announcement;
    return jsonReply(200, reply);
  }
  if (r.method == "GET" && r.path == "/client/plans") {
    return jsonReply(200, json::object{{"items", json::array{json::object{{"id", "m1"},
                                                                          {"name", "Monthly"},
                                                                          {"duration_days", 30},
                                                                          {"price_cents", 990}}}}});
  }
  if (r.method == "GET" && r.path == "/client/profile") {
    if (!bearerUser()) return refuse(401, "AUTHORIZATION_REQUIRED");
    Reply reply;
    reply.body = profileText;
    reply.contentType = "text/yaml";
    return reply;
  }
  if (r.method == "POST" && r.path == "/client/orders") {
    if (!bearerUser()) return refuse(401, "AUTHORIZATION_REQUIRED");
    return jsonReply(200, json::object{{"ok", true},
                                       {"orderNo", "O-" + std::to_string(nextToken++)},
                                       {"paymentMode", "manual_qr"},
                                       {"paymentQr", "QR"}});
  }
  // Covers everything below an order number. A POST is acknowledged without changing anything;
  // other methods report the status, and the whole remainder, such as "O-2", must be in paidOrders
  // to count as paid.
  if (r.path.rfind("/client/orders/", 0) == 0) {
    const std::string* user = bearerUser();
    if (!user) return refuse(401, "AUTHORIZATION_REQUIRED");
    std::string rest = r.path.substr(std::string("/client/orders/").size());
    if (r.method == "POST") return jsonReply(200, json::object{{"ok", true}});
    const bool paid = paidOrders.count(rest) != 0;
    // Activation happens when the client asks for the status, not when a test adds the order to
    // paidOrders; the next heartbeat then succeeds.
    if (paid) accounts[*user].pending = false;
    return jsonReply(200, json::object{{"ok", true}, {"status", paid ? "paid" : "pending"}});
  }
  auto threadReply = [&] {
    json::array items;
    for (const auto& [sender, text] : thread) {
      // Ids are positions counted from 1, the same on every call as long as the thread only grows.
      items.push_back(json::object{{"id", items.size() + 1}, {"sender", sender}, {"body", text}});
    }
    return jsonReply(200, json::object{{"items", std::move(items)}});
  };
  if (r.path == "/client/support/messages") {
    if (!bearerUser()) return refuse(401, "AUTHORIZATION_REQUIRED");
    if (r.method == "POST") {
      thread.emplace_back("client", text("message"));
      return jsonReply(200, json::object{{"ok", true}});
    }
    return threadReply();
  }
  // Must come before the token check below, because this is the request that hands out the token.
  // Signed-in and public support write to the same thread.
  if (r.path == "/client/support/public" && r.method == "POST") {
    if (text("contactName").empty()) return refuse(400, "CONTACT_REQUIRED");
    const std::string token = "sup-" + std::to_string(nextToken++);
    supportTokens[token] = text("contactName");
    thread.emplace_back("client", text("message"));
    return jsonReply(200, json::object{{"ok", true}, {"supportToken", token}});
  }
  if (r.path == "/client/support/public" || r.path == "/client/support/public/messages") {
    if (!supportTokens.count(r.header("x-support-token"))) return refuse(401, "SUPPORT_TOKEN");
    if (r.method == "POST") {
      thread.emplace_back("client", text("message"));
      return jsonReply(200, json::object{{"ok", true}});
    }
    return threadReply();
  }
  // Also reached by a known path with an unsupported method, such as GET on /client/login.
  return refuse(404, "NOT_FOUND");
}

}  // namespace velora::fakes
