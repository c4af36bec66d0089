/*
 * Talks HTTP over a loopback port to the helper, a program run by the administrator that starts
 * and stops the core. Calls go through request(), which races the reply against timers, a size
 * bound, an optional cancel and the client's own destruction, and reports trouble as
 * RequestFailure. readiness() turns that into a state, while start() and stop() turn it into a
 * HelperException. registerHelperService() pings first, launches the elevated installation only
 * when the helper is not ready, then polls until it answers or time runs out.
 */
#include "app/corelink/desktop/helper_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>
#include <limits>
#include <unistd.h>

#include "app/common/common.h"
#include "platform/pipe/helper_token.h"
#include "platform/sockowner/sockowner.h"

namespace velora::app {

using common::LogLevel;

namespace {

// A string goes in without quotes, other values as JSON, and absent details read the same as a
// JSON null.
std::string detailsText(const std::optional<json::value>& d) {
  if (!d || d->is_null()) return "null";
  return d->is_string() ? std::string(d->get_string()) : json::serialize(*d);
}

// A JSON object read from a body; anything else counts as no object.
std::optional<json::object> mapFrom(const QByteArray& body) {
  // With an error code the parser does not throw on malformed text; an array or a bare number ends
  // as nullopt too, so callers need a single check.
  json::error_code ec;
  auto v = json::parse(std::string_view(body.constData(), body.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.get_object();
}

// Null when the key is absent. The pointer reaches into o and must not outlive it.
const json::value* member(const json::object& o, const char* key) { return o.if_contains(key); }

// A refusal the helper explains with a code and a message becomes that error.
void throwIfHelperError(const std::optional<json::object>& m) {
  // Both have to be strings; otherwise this returns, and the caller goes on to its own general
  // error.
  const json::value* code = m ? member(*m, "code") : nullptr;
  const json::value* message = m ? member(*m, "message") : nullptr;
  if (code && code->is_string() && message && message->is_string()) {
    const json::value* details = member(*m, "details");
    throw HelperException(std::string(code->get_string()), std::string(message->get_string()),
                          details ? std::optional(*details) : std::nullopt);
  }
}

QString normalisedWindowsPath(const QString& p) {
  // Both "/opt/Velora//VeloraHelper" and "\opt\velora\VeloraHelper" become
  // "/opt/velora/velorahelper", so slashes, redundant separators and letter case do not count in
  // the comparison.
  QString s = p;
  s.replace('\\', '/');
  return QDir::cleanPath(s).toCaseFolded();
}

// Any local user may serve the helper's port while the helper is not running (not installed,
// being installed, restarting): only the administrator's socket is the helper.
bool servedByAdministrator(quint16 port) { return platform::LoopbackPortServedOnlyBy(port, 0); }

void throwUntrusted() {
  throw HelperException("untrustedHelper", "Helper port is not served by the administrator");
}

// Another user's socket on the port (nothing listening is left to the request to find out).
bool servedByAnotherUser(quint16 port) {
  for (uint32_t uid : platform::LoopbackListenerOwners(port)) {
    // One foreign listener is enough, even next to one of the administrator's.
    if (uid != 0) return true;
  }
  return false;
}

QString defaultHelperPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("VeloraHelper");
}

}  // namespace

// The base class is initialised before the members, so the text is built while code, message and
// details are still whole; the moves come after.
HelperException::HelperException(std::string code, std::string message,
                                 std::optional<json::value> details)
    : std::runtime_error("HelperException(" + code + ", " + message + ", " + detailsText(details) +
                         ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

QCoro::Task<bool> launchElevatedHelperInstall(QString helperPath) {
  // True only says that pkexec was started. The user may still refuse, and the result of the
  // installation is not known here, which is why registerHelperService() polls afterwards.
  const bool launched = QProcess::startDetached("pkexec", {helperPath, "install"});
  co_return launched;
}

bool isCoreSessionId(std::string_view s) {
  // 128 bits at four bits a digit make 32 digits. Uppercase is refused, so one id has one spelling
  // and can be compared as text.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What request() copies out of the network reply, so that it outlives the Qt object, which is
// released with deleteLater().
struct HelperClient::Reply {
  int status = 0;
  QByteArray body;
  QList<QNetworkReply::RawHeaderPair> headers;

  // Sees a repeated header only when the pairs were kept apart; readiness() looks for a joined
  // value as well.
  int count(const QByteArray& name) const {
    int n = 0;
    for (auto& [k, v] : headers) n += k.compare(name, Qt::CaseInsensitive) == 0;
    return n;
  }
  std::optional<QByteArray> header(const QByteArray& name) const {
    for (auto& [k, v] : headers) {
      if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return std::nullopt;
  }
};

// Carries a reply only when a status outside 200 to 299 was refused. After a timeout, an oversized
// body or a lost connection it is empty, and start() and stop() use that to tell an explained
// refusal from no usable answer.
class HelperClient::RequestFailure : public std::runtime_error {
 public:
  explicit RequestFailure(const std::string& text, std::optional<Reply> reply = std::nullopt)
      : std::runtime_error(text), reply(std::move(reply)) {}
  std::optional<Reply> reply;
};

HelperClient::HelperClient(Options options)
    : options_(std::move(options)),
      clock_(common::requireClock(options_.clock, "HelperClient")),
      nam_(std::make_unique<QNetworkAccessManager>()) {
  if (!options_.helperPath) options_.helperPath = defaultHelperPath;
  if (!options_.coreSha256) {
    // An unreadable manifest becomes an empty digest, which readiness() reports as
    // manifestMissing.
    options_.coreSha256 = [] { return CoreManifest().readCoreSha256().value_or(""); };
  }
  // The helper is always reached directly, whatever proxy the application uses.
  nam_->setProxy(QNetworkProxy::NoProxy);
}

// Suspended coroutines hold their own copy of the flag's pointer and can see that the client is
// gone without touching a member. This body runs before nam_ is destroyed, so the flag is already
// false when the pending replies go.
HelperClient::~HelperClient() { *alive_ = false; }

bool HelperClient::sameHelperPath(const QString& a, const QString& b) {
  return normalisedWindowsPath(a) == normalisedWindowsPath(b);
}

std::string HelperClient::digest() {
  // An empty digest is not kept: it is read again at the next call, so a manifest that appears
  // later is picked up. A good one is reused.
  if (cachedDigest_.empty()) cachedDigest_ = options_.coreSha256();
  return cachedDigest_;
}

QCoro::Task<HelperClient::Reply> HelperClient::request(QByteArray verb, QString path,
                                                       QByteArray body, Duration receive,
                                                       bool acceptEveryStatus,
                                                       std::optional<Future<void>> cancel) {
  QNetworkRequest req(QUrl(QString("http://127.0.0.1:%1%2").arg(options_.port).arg(path)));
  // A redirect comes back as an ordinary status instead of being followed, which keeps the request
  // on the loopback port.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // The helper serves only requests that carry the token it wrote for this user. A port that
  // another user's socket serves is not the helper's: the token never goes there.
  if (const std::string token = platform::ReadHelperToken(options_.port, ::geteuid());
      !token.empty() && !servedByAnotherUser(options_.port)) {
    // Without a token, or with a foreign listener on the port, the request still goes out, only
    // without this header.
    req.setRawHeader(QByteArray(platform::kHelperTokenHeader.data(),
                                static_cast<qsizetype>(platform::kHelperTokenHeader.size())),
                     QByteArray::fromStdString(token));
  }
  QNetworkReply* r = nam_->sendCustomRequest(req, verb, body);
  // Several of these can happen to one request. The completer keeps the first and ignores the
  // others, so whichever comes first decides.
  enum Outcome { kFinished, kConnectTimedOut, kReceiveTimedOut, kCancelled, kTooLarge, kGone };
  Completer<int> done;
  // The reply goes with this client's network manager: the request then fails without touching
  // either again (the clock may be gone by the time it resumes).
  QObject::connect(r, &QObject::destroyed, [done]() mutable { done.complete(kGone); });
  // Shared because the requestSent handler starts this timer while the coroutine cancels it after
  // the wait. If the request was never sent, the handle is still empty then.
  auto receiveTimer = std::make_shared<TimerHandle>();
  QObject::connect(r, &QNetworkReply::finished, r, [done]() mutable { done.complete(kFinished); });
  // The reply is bounded, announced or not.
  QObject::connect(r, &QNetworkReply::metaDataChanged, r, [r, done]() mutable {
    // An announced length over the bound ends the request before the body is taken in; the next
    // handler catches a reply that announces none or too little.
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxReplyBytes) done.complete(kTooLarge);
  });
  QObject::connect(r, &QNetworkReply::readyRead, r, [r, done]() mutable {
    // Nothing is read from the reply until it has finished, so the available bytes are the whole
    // body so far.
    if (r->bytesAvailable() > kMaxReplyBytes) done.complete(kTooLarge);
  });
  // Runs until the request is sent; the receive limit starts only then, so each stage has its full
  // time and its own error text.
  auto connectTimer =
      startTimer(clock_, kConnectLimit, [done]() mutable { done.complete(kConnectTimedOut); });
  QObject::connect(r, &QNetworkReply::requestSent, r,
                   [this, done, connectTimer, receiveTimer, receive]() mutable {
                     connectTimer.cancel();
                     *receiveTimer = startTimer(
                         clock_, receive, [done]() mutable { done.complete(kReceiveTimedOut); });
                   });
  if (cancel) cancel->onComplete([done]() mutable { done.complete(kCancelled); });
  const int outcome = co_await done.future();
  if (outcome == kGone) throw RequestFailure("the helper client closed");
  connectTimer.cancel();
  receiveTimer->cancel();
  if (outcome != kFinished) {
    // abort() emits finished() itself, so the handlers are cut first and none runs for a reply
    // already given up.
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    r->abort();
    r->deleteLater();
    switch (outcome) {
      case kConnectTimedOut:
        throw RequestFailure("connection timed out");
      case kReceiveTimedOut:
        throw RequestFailure("receive timed out");
      case kTooLarge:
        throw RequestFailure("reply over " + std::to_string(kMaxReplyBytes) + " bytes");
      // Only kCancelled is left here, and readiness() is the one caller that passes a cancel,
      // hence the ping in the text.
      default:
        throw RequestFailure("helper ping deadline exceeded");
    }
  }
  r->deleteLater();
  const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means that no HTTP answer came, as with a refused connection. A 404 has one,
  // although Qt marks the reply as an error.
  if (!status.isValid()) throw RequestFailure(r->errorString().toStdString());
  Reply reply{status.toInt(), r->readAll(), r->rawHeaderPairs()};
  // readiness() accepts every status because it interprets 409 itself; start() and stop() get a
  // refusal as a RequestFailure that still holds the body.
  if (!acceptEveryStatus && (reply.status < 200 || reply.status > 299)) {
    throw RequestFailure("HTTP status " + std::to_string(reply.status), std::move(reply));
  }
  co_return reply;
}

QCoro::Task<HelperReadiness> HelperClient::readiness(bool logFailures,
                                                     std::optional<Duration> limit) {
  auto warn = [logFailures](const std::string& text) {
    if (logFailures) common::log(text, LogLevel::warning);
  };
  // A limit that is already used up costs neither a manifest read nor a request.
  if (limit && *limit <= Duration::zero()) co_return HelperReadiness::notReady;
  auto alive = alive_;
  // Bounds the ping as a whole, while the connect and receive limits inside request() each bound
  // one stage.
  Completer<void> deadline;
  TimerHandle timer;
  if (limit) timer = startTimer(clock_, *limit, [deadline]() mutable { deadline.complete(); });
  HelperReadiness result = HelperReadiness::notReady;
  try {
    const std::string d = digest();
    // Kept apart from notReady because installing the helper would not bring the manifest back:
    // registerHelperService() stops at this value and asks for no elevation.
    if (d.empty()) {
      timer.cancel();
      warn("Core manifest is missing or invalid");
      co_return HelperReadiness::manifestMissing;
    }
    std::optional<Future<void>> cancel;
    if (limit) cancel = deadline.future();
    auto reply = co_await request("GET",
                                  QString("/ping?coreSha256=%1").arg(QString::fromStdString(d)),
                                  {}, kReceiveLimit, true, std::move(cancel));
    // The HTTP stack joins a repeated header into one value with commas.
    const auto joined = reply.header(kProtocolHeader);
    // Two separate pairs and one joined value both count as a repeat; picking one of them could
    // hide a second, different version.
    if (reply.count(kProtocolHeader) > 1 || (joined && joined->contains(','))) {
      throw RequestFailure(std::string("duplicate ") + kProtocolHeader + " header");
    }
    const auto proto = reply.header(kProtocolHeader);
    const std::string protoText = proto ? proto->toStdString() : "null";
    // Ready needs every check in this chain to pass. The other ways through leave the result at
    // notReady and differ only in the warning.
    if (reply.status == 200) {
      // Stateless makes a body that ends in the middle of a character an error, instead of holding
      // the rest back for more input.
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      // decode() is lazy and does its work on conversion to QString; with auto here, hasError()
      // would be asked before anything was decoded.
      const QString body = utf8.decode(reply.body);
      if (utf8.hasError()) {
        warn("helper ping returned invalid response");
      } else if (!proto || *proto != kProtocolVersion) {
        warn("helper protocol mismatch: " + protoText);
      } else if (!sameHelperPath(body.trimmed(), options_.helperPath())) {
        warn("helper executable path mismatch");
      } else if (!servedByAdministrator(options_.port)) {
        warn("helper port is not served by the administrator");
      } else {
        result = HelperReadiness::ready;
      }
    } else if (reply.status == 409) {
      auto m = mapFrom(reply.body);
      const json::value* code = m ? member(*m, "code") : nullptr;
      // Only a digest mismatch is recognised by its code. For other conflicts the protocol header
      // decides which warning is logged.
      if (code && code->is_string() && code->get_string() == "coreSha256Mismatch") {
        warn("Helper Core SHA256 mismatch");
      } else if (proto && *proto == kProtocolVersion) {
        warn("helper could not access the Core executable");
      } else {
        warn("helper returned an unrecognized conflict (protocol " + protoText + ")");
      }
    } else {
      warn("helper ping returned HTTP " + std::to_string(reply.status) + " (protocol " + protoText +
           ")");
    }
  } catch (const std::exception& e) {
    // Closing the client ends a pending ping with an exception too; that says nothing about the
    // helper and is not logged.
    if (*alive) warn(std::string("helper ping failed: ") + e.what());
  }
  // Has to come before the cancel, since the timer's clock may be gone together with the client.
  if (!*alive) co_return HelperReadiness::notReady;
  timer.cancel();
  co_return result;
}

QCoro::Task<HelperStartResponse> HelperClient::start(QString address, std::string sessionId) {
  // Checked before anything is sent. As this is a coroutine, the caller meets the exception when
  // awaiting the task.
  if (!isCoreSessionId(sessionId)) {
    throw HelperException("invalidSessionId",
                          "Core session ID must be 128-bit lowercase hexadecimal");
  }
  // Neither the pipe's address nor the session goes to another user's server, and no answer of
  // one is taken for the helper's.
  if (servedByAnotherUser(options_.port)) throwUntrusted();
  json::object body;
  body["address"] = address.toStdString();
  body["sessionId"] = sessionId;
  std::optional<Reply> reply;
  try {
    reply = co_await request("POST", "/start", QByteArray::fromStdString(json::serialize(body)),
                             kStartReceiveLimit, false);
  } catch (const RequestFailure& f) {
    // With a reply, the helper's own code and message are preferred. Without one, or when the body
    // explains nothing, the failure ends as transportError with its text as details, for example
    // "HTTP status 500".
    if (f.reply) {
      auto m = mapFrom(f.reply->body);
      // An exception thrown here leaves the whole try statement; the std::exception handler below
      // does not catch it and turn it into transportError.
      throwIfHelperError(m);
    }
    throw HelperException("transportError", "Helper start request failed", json::value(f.what()));
  } catch (const std::exception& e) {
    throw HelperException("transportError", "Unable to start Core through Helper",
                          json::value(e.what()));
  }
  // Stricter than the check before the request, which let a port without a listener pass: now that
  // an answer came, the administrator alone must be serving the port.
  if (!servedByAdministrator(options_.port)) throwUntrusted();
  const std::string invalid = "Helper returned an invalid start response";
  auto m = mapFrom(reply->body);
  // Only other 2xx statuses get this far, as request() refused the rest: a 204 ends here as
  // unexpectedStatus.
  if (reply->status != 200) {
    throw HelperException("unexpectedStatus",
                          "Helper start returned HTTP " + std::to_string(reply->status),
                          json::value(reply->body.toStdString()));
  }
  if (!m) {
    throw HelperException("invalidResponse", invalid);
  }
  const json::value* sid = member(*m, "sessionId");
  const json::value* pid = member(*m, "pid");
  // A process id is a positive signed 64-bit number; a larger one would wrap negative.
  const bool pidOk =
      pid && ((pid->is_int64() && pid->get_int64() > 0) ||
              (pid->is_uint64() && pid->get_uint64() > 0 &&
               pid->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<qint64>::max())));
  // The echoed id ties the answer to this request, so an answer about another session is refused
  // even when its pid is valid.
  if (!sid || !sid->is_string() || sid->get_string() != sessionId || !pidOk) {
    throw HelperException("invalidResponse", invalid, json::value(*m));
  }
  co_return HelperStartResponse{
      sessionId, pid->is_int64() ? pid->get_int64() : static_cast<qint64>(pid->get_uint64())};
}

QCoro::Task<HelperStopResponse> HelperClient::stop(std::string sessionId) {
  if (!isCoreSessionId(sessionId)) {
    throw HelperException("invalidSessionId",
                          "Core session ID must be 128-bit lowercase hexadecimal");
  }
  json::object body;
  body["sessionId"] = sessionId;
  std::optional<Reply> reply;
  try {
    reply = co_await request("POST", "/stop", QByteArray::fromStdString(json::serialize(body)),
                             kStopReceiveLimit, false);
  } catch (const RequestFailure& f) {
    if (f.reply) {
      auto m = mapFrom(f.reply->body);
      // A conflict's reason becomes the code of the exception, with the whole body as details. It
      // is tried before throwIfHelperError(), so it wins when a body has both a reason and a code.
      if (m && f.reply->status == 409) {
        const json::value* reason = member(*m, "reason");
        if (reason && reason->is_string()) {
          throw HelperException(std::string(reason->get_string()),
                                "Helper refused to stop the requested Core session",
                                json::value(*m));
        }
      }
      throwIfHelperError(m);
    }
    throw HelperException("transportError", "Helper stop request failed", json::value(f.what()));
  } catch (const std::exception& e) {
    throw HelperException("transportError", "Unable to stop Core through Helper",
                          json::value(e.what()));
  }
  const std::string invalid = "Helper returned an invalid stop response";
  if (reply->status != 200) {
    throw HelperException("unexpectedStatus",
                          "Helper stop returned HTTP " + std::to_string(reply->status),
                          json::value(reply->body.toStdString()));
  }
  auto m = mapFrom(reply->body);
  if (!m) throw HelperException("invalidResponse", invalid);
  const json::value* sid = member(*m, "sessionId");
  const json::value* stopped = member(*m, "stopped");
  const json::value* reason = member(*m, "reason");
  // Each pointer and type is tested before its value is read, and the branches below read stopped
  // as a bool only while ok holds.
  bool ok =
      sid && sid->is_string() && sid->get_string() == sessionId && stopped && stopped->is_bool();
  // Two forms are valid: stopped true with no reason or a null one, and stopped false with
  // "notRunning". So {"stopped": false} alone is refused, and so is true together with a reason,
  // even when the session id matches.
  if (ok && stopped->get_bool()) {
    ok = !reason || reason->is_null();
  } else if (ok) {
    ok = reason && reason->is_string() && reason->get_string() == "notRunning";
  }
  if (!ok) throw HelperException("invalidResponse", invalid, json::value(*m));
  // False is a normal result as well: the core was not running, and the caller gets a value rather
  // than an exception.
  co_return HelperStopResponse{stopped->get_bool()};
}

QCoro::Task<AuthorizeCode> HelperClient::registerHelperService(
    std::function<QCoro::Task<bool>()> elevate, std::function<void(const std::string&)> notify) {
  auto alive = alive_;
  const HelperReadiness ready = co_await readiness();
  // readiness() also answers notReady when the client was closed during the ping; without this
  // check that would lead to a request for elevation.
  if (!*alive) co_return AuthorizeCode::error;
  switch (ready) {
    case HelperReadiness::ready:
      common::log("helper service is ready");
      // Says that no installation was needed; success is kept for one that was launched here and
      // whose helper then became ready.
      co_return AuthorizeCode::none;
    case HelperReadiness::manifestMissing:
      common::log(
          "Core manifest is missing or invalid; Helper service unavailable, falling back to "
          "direct Core",
          LogLevel::warning);
      if (notify) notify("helperCorruptTip");
      co_return AuthorizeCode::error;
    case HelperReadiness::notReady:
      break;
  }
  common::log("helper service is unavailable, requesting elevated installation", LogLevel::warning);
  bool launched = false;
  // An elevate() that throws counts the same as one that returns false, so callers get a code
  // either way.
  try {
    launched = co_await elevate();
  } catch (...) {
    launched = false;
  }
  if (!launched) {
    common::log("failed to launch elevated helper installation", LogLevel::error);
    co_return AuthorizeCode::error;
  }
  // The client can be closed while elevate() waits, and the next step calls a member.
  if (!*alive) co_return AuthorizeCode::error;
  const bool came = co_await waitForHelperService();
  if (came) {
    common::log("helper service installation completed");
    co_return AuthorizeCode::success;
  }
  common::log("helper service did not become ready after installation", LogLevel::error);
  co_return AuthorizeCode::error;
}

QCoro::Task<bool> HelperClient::waitForHelperService() {
  constexpr Duration kTotal = std::chrono::seconds(6);
  constexpr Duration kPause = std::chrono::seconds(1);
  auto alive = alive_;
  Stopwatch watch(clock_);
  // When each ping fails at once, they start at 0, 1, 2, 3, 4 and 5 seconds. When the first takes
  // 4 seconds, the pause ends at 5, the second ping gets the last second, and the wait gives up
  // after two attempts.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    Duration remaining = kTotal - watch.elapsed();
    if (remaining <= Duration::zero()) co_return false;
    // Failures are expected while the installation is under way, so they are not logged; the limit
    // keeps one slow ping from overrunning the total.
    const HelperReadiness r = co_await readiness(false, remaining);
    if (r == HelperReadiness::ready) co_return true;
    // Comes before the stopwatch is read again, because that reads the clock.
    if (!*alive) co_return false;
    // Measured anew because the ping has used up part of the time. The sixth attempt returns here,
    // without a pause that no further ping would follow.
    remaining = kTotal - watch.elapsed();
    if (remaining <= Duration::zero() || attempt == 6) co_return false;
    co_await sleepFor(clock_, std::min(kPause, remaining));
  }
  co_return false;
}

}  // namespace velora::app
