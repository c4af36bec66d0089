/*
 * Turns asynchronous pipe messages into awaitable calls. invoke registers a completer under a new
 * identifier, waits for the connection, writes the request and then waits for the completer;
 * onFrame parses what arrives and settles the completer with the same identifier, or passes pushed
 * events to the event manager. A lost or failed transport settles the waiting calls with an error
 * through failAll, and so does close, after which further calls are refused. The map of pending
 * completers and the time of the last response are shared between these paths, and a flag that
 * outlives the client tells suspended calls when its members are gone.
 */
#include "app/corelink/desktop/rpc.h"

#include <fmt/format.h>

#include <QStringDecoder>

namespace velora::app {

using common::LogLevel;

namespace {

// Indexed by the numeric value of CoreMethod, so the order must match the enum. These strings go
// into the messages, so both ends must agree on them.
constexpr const char* kMethodNames[] = {
    "message",
    "initBrannoc",
    "getIsInit",
    "forceGc",
    "shutdown",
    "validateConfig",
    "updateConfig",
    "getConfig",
    "getProxies",
    "changeProxy",
    "getTraffic",
    "getTotalTraffic",
    "resetTraffic",
    "asyncTestDelay",
    "getConnections",
    "closeConnections",
    "resetConnections",
    "closeConnection",
    "getExternalProviders",
    "getExternalProvider",
    "updateGeoData",
    "updateExternalProvider",
    "sideLoadExternalProvider",
    "startLog",
    "stopLog",
    "startListener",
    "stopListener",
    "getMemory",
    "crash",
    "setupConfig",
    "clearEffect",
    "updateDns",
};
// Catches an entry missing on this side, but not two entries swapped.
static_assert(std::size(kMethodNames) == 32);

// A string is shown bare, where serialize would add quotes and escapes; an absent value and a JSON
// null both read "null".
std::string detailsText(const std::optional<json::value>& d) {
  if (!d || d->is_null()) return "null";
  return d->is_string() ? std::string(d->get_string()) : json::serialize(*d);
}

bool ofKind(const json::value& v, ResultKind kind) {
  switch (kind) {
    case ResultKind::any:
      return true;
    case ResultKind::boolean:
      return v.is_bool();
    case ResultKind::string:
      return v.is_string();
    case ResultKind::object:
      return v.is_object();
    case ResultKind::array:
      return v.is_array();
  }
  return false;
}

// Decodes UTF-8 strictly: malformed bytes are refused.
bool validUtf8(const QByteArray& b) {
  // Stateless makes a sequence cut off at the end of the input count as an error instead of being
  // kept for a next call.
  auto s = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() is lazy: the conversion to QString does the work and sets the error state, so `out`
  // is needed although its text is not used.
  QString out = s.decode(b);
  return !s.hasError();
}

// Internal signal that unwinds invoke from any of its waiting stages to the one place that handles
// a time-out. It does not leave invoke.
struct CallTimedOut {};

}  // namespace

const char* coreMethodName(CoreMethod m) { return kMethodNames[static_cast<int>(m)]; }

std::optional<CoreMethod> coreMethodFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kMethodNames); ++i) {
    if (name == kMethodNames[i]) return static_cast<CoreMethod>(i);
  }
  return std::nullopt;
}

// A call without an identifier omits the key, while absent arguments are written as null.
json::value CoreMethodCall::toJson() const {
  json::object o;
  if (id) o["id"] = *id;
  o["method"] = coreMethodName(method);
  o["arguments"] = arguments;
  return o;
}

// A missing identifier and a null one mean the same. Missing arguments stay null, but an unknown
// method name throws, which onFrame logs.
CoreMethodCall CoreMethodCall::fromJson(const json::object& o) {
  CoreMethodCall c;
  if (const json::value* id = o.if_contains("id"); id && !id->is_null()) {
    if (!id->is_string()) throw std::runtime_error("CoreMethodCall id is not a String");
    c.id = std::string(id->get_string());
  }
  const json::value* m = o.if_contains("method");
  if (!m || !m->is_string()) throw std::runtime_error("CoreMethodCall method is not a String");
  auto method = coreMethodFromName(m->get_string());
  if (!method) {
    throw std::runtime_error("unknown CoreMethod: " + std::string(m->get_string()));
  }
  c.method = *method;
  if (const json::value* a = o.if_contains("arguments")) c.arguments = *a;
  return c;
}

CoreMethodResponse CoreMethodResponse::fromJson(const json::object& o) {
  CoreMethodResponse r;
  if (const json::value* id = o.if_contains("id"); id && !id->is_null()) {
    if (!id->is_string()) throw std::runtime_error("CoreMethodResponse id is not a String");
    r.id = std::string(id->get_string());
  }
  if (const json::value* res = o.if_contains("result")) r.result = *res;
  // Only an object counts as an error, so "error": null is a success. An error object must carry
  // both strings or the whole response is rejected.
  if (const json::value* e = o.if_contains("error"); e && e->is_object()) {
    const auto& eo = e->get_object();
    const json::value* code = eo.if_contains("code");
    const json::value* message = eo.if_contains("message");
    if (!code || !code->is_string() || !message || !message->is_string()) {
      throw std::runtime_error("CoreMethodError code and message must be Strings");
    }
    CoreMethodError err{std::string(code->get_string()), std::string(message->get_string()), {}};
    if (const json::value* d = eo.if_contains("details")) err.details = *d;
    r.error = std::move(err);
  }
  return r;
}

// The base class is initialized before the members, so its text is built while `code`, `message`
// and `details` still hold their values; the moves come after.
CoreMethodException::CoreMethodException(std::string code, std::string message,
                                         std::optional<json::value> details)
    : std::runtime_error("CoreMethodException(" + code + ", " + message + ", " +
                         detailsText(details) + ")"),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

// Rethrowing is the way to learn the type inside an exception_ptr.
LogLevel coreFailureLogLevel(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    return LogLevel::debug;
  } catch (const CoreMethodException& e) {
    return e.isCoreUnavailable() ? LogLevel::debug : LogLevel::warning;
  } catch (...) {
    return LogLevel::warning;
  }
}

CoreRpcClient::CoreRpcClient(DesktopCoreTransportBinding& binding, CoreEventManager& events,
                             Clock& clock)
    : binding_(binding), events_(events), clock_(clock), lastReply_(clock) {
  // Both connections are kept so that close() can cut them while the client object lives on.
  subs_[0] = connect(&binding_, &DesktopCoreTransportBinding::frame, this,
                     [this](const QByteArray& f) { onFrame(f); });
  subs_[1] = connect(&binding_, &DesktopCoreTransportBinding::events, this,
                     [this](const DesktopTransportEvent& e) { onEvent(e); });
}

// Suspended invoke calls hold their own copy of this pointer and check it before they touch
// members again.
CoreRpcClient::~CoreRpcClient() { *alive_ = false; }

// Erases the entry only if it still holds this very completer, then settles the completer so that
// nothing is left waiting on it.
void CoreRpcClient::removePending(const std::string& id, const Slot& slot) {
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second == slot) pending_.erase(it);
  Slot s = slot;
  s.complete(std::nullopt);
}

QCoro::Task<std::optional<json::value>> CoreRpcClient::invoke(CoreMethod method,
                                                              std::optional<json::value> arguments,
                                                              std::optional<Duration> limit,
                                                              ResultKind kind) {
  const std::string name = coreMethodName(method);
  if (closing_) throw CoreMethodException("transport_disconnected", "Core RPC client is closed");
  const Duration t = limit.value_or(kDefaultLimit);
  // The counter never goes back, also across reconnects, so a late answer to an abandoned call
  // cannot match a newer one.
  const std::string id = std::to_string(++counter_);
  Slot slot;
  // Registered before the first wait, so a disconnect or close() during the connection phase
  // reaches this call too.
  pending_[id] = slot;
  Stopwatch call(clock_);
  auto alive = alive_;

  std::exception_ptr failure;
  bool timedOut = false;
  std::optional<json::value> result;
  try {
    // Connection, unless the call's own completer settles first.
    auto connected = spawn(binding_.waitUntilConnected(std::min(kConnectLimit, t)));
    Completer<bool> race;
    connected.onComplete([race]() mutable { race.complete(true); });
    slot.future().onComplete([race]() mutable { race.complete(false); });
    const bool byConnection = co_await race.future();
    if (!*alive) co_return std::nullopt;
    // The completer may have settled although the connection came first, so it is checked again
    // before anything is sent.
    if (!byConnection || slot.isCompleted()) {
      co_return slot.future().get();  // a failure of the completer passes on below
    }
    try {
      connected.get();
    } catch (const TimeoutError&) {
      throw CallTimedOut{};
    }
    // Send.
    Duration remaining = t - call.elapsed();
    if (remaining <= Duration::zero()) throw CallTimedOut{};
    CoreMethodCall c{id, method, arguments ? *arguments : json::value()};
    auto sending = spawn(binding_.send(QByteArray::fromStdString(json::serialize(c.toJson()))));
    const bool sent = co_await waitFor(sending, clock_, remaining);
    if (!sent) throw CallTimedOut{};
    sending.get();
    ++sent_;
    // The count lives in the client, which may be gone by the time this call ends.
    struct Unsent {
      size_t& n;
      std::shared_ptr<bool> alive;
      ~Unsent() {
        if (*alive) --n;
      }
    } unsent{sent_, alive};
    // Answer: a call runs out only when it has run for t while the core said nothing for t, or
    // when it has run for the total limit.
    const Duration total = std::min(3 * t, t + kGrace);
    for (;;) {
      const Duration s = call.elapsed();
      const Duration r = lastReply_.elapsed();
      // The smaller of both times counts, so silence from before this call is not held against it.
      // With t = 10 s, s = 12 s and a response 4 s ago, idle is 6 s and rest 18 s, so it waits 6 s
      // and then computes again.
      const Duration idle = t - std::min(r, s);
      const Duration rest = total - s;
      const Duration wait = std::min(idle, rest);
      if (wait <= Duration::zero()) throw CallTimedOut{};
      const bool answered = co_await waitFor(slot.future(), clock_, wait);
      if (answered) break;
      if (!*alive) co_return std::nullopt;
    }
    result = slot.future().get();
    // A JSON null is an answer like any other: it passes for `any`, fails for the other kinds, and
    // stays distinct from the empty optional of a time-out.
    if (result && !ofKind(*result, kind)) {
      throw std::runtime_error("the answer " + json::serialize(*result) +
                               " is not of the kind asked for");
    }
  } catch (const CallTimedOut&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Must precede the clean-up below, which uses pending_.
  if (!*alive) co_return std::nullopt;
  if (timedOut) {
    common::log(
        fmt::format("Core method {} timed out after {}ms", name, wholeMillis(call.elapsed())),
        LogLevel::warning);
    removePending(id, slot);
    co_return std::nullopt;
  }
  if (failure) {
    removePending(id, slot);
    try {
      std::rethrow_exception(failure);
    } catch (const CoreMethodException&) {
      // Errors reported by the core, by failAll or by close() keep their code; other failures,
      // including an answer of the wrong kind, become transport_error with the original text as
      // details.
      throw;
    } catch (...) {
      throw CoreMethodException("transport_error", "Unable to send " + name + " to Core",
                                json::value(errorText(failure)));
    }
  }
  co_return result;
}

void CoreRpcClient::onFrame(const QByteArray& payload) {
  json::object o;
  try {
    if (!validUtf8(payload)) throw std::runtime_error("Core transport data is not valid UTF-8");
    json::error_code ec;
    json::value v = json::parse(std::string_view(payload.constData(), payload.size()), ec);
    if (ec) throw std::runtime_error("FormatException: " + ec.message());
    if (!v.is_object()) throw std::runtime_error("Core transport data is not an object");
    o = std::move(v.get_object());
    // The presence of "method" separates a message the core starts from a response. These messages
    // do not reset lastReply_, so a stream of events does not prolong a waiting call.
    if (o.contains("method")) {
      auto call = CoreMethodCall::fromJson(o);
      if (call.method == CoreMethod::message) {
        for (auto& e : coreEventsFromData(call.arguments)) events_.sendEvent(std::move(e));
      } else {
        common::log(std::string("Unknown core callback method: ") + coreMethodName(call.method),
                    LogLevel::warning);
      }
      return;
    }
    auto response = CoreMethodResponse::fromJson(o);
    // Any well-formed response counts as a sign of life, even one without an identifier or for a
    // call already given up; this is what extends the waits in invoke.
    lastReply_.reset();
    if (!response.id) return;
    auto it = pending_.find(*response.id);
    // An answer that comes after the time-out finds no entry and is dropped.
    if (it == pending_.end() || it->second.isCompleted()) return;
    // The copy keeps the completer usable after the erase, and erasing first means that code
    // resumed by the completion no longer sees this call as pending.
    Slot slot = it->second;
    pending_.erase(it);
    if (response.error) {
      slot.failWith(CoreMethodException(response.error->code, response.error->message,
                                        response.error->details));
    } else {
      slot.complete(std::move(response.result));
    }
  } catch (const std::exception& e) {
    common::log(std::string("Failed to parse transport data: ") + e.what(), LogLevel::error);
  }
}

void CoreRpcClient::failAll(const CoreMethodException& e) {
  // Empties the map before settling anything, so code that reacts to a failure can add or remove
  // calls without disturbing this loop.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, slot] : pending) slot.failWith(e);
}

// A lost connection fails the current calls only; the client stays open and later calls wait for
// the next connection.
void CoreRpcClient::onEvent(const DesktopTransportEvent& e) {
  if (e.kind == DesktopTransportEvent::Kind::disconnected) {
    failAll(CoreMethodException("transport_disconnected", "Core transport disconnected"));
  } else if (e.kind == DesktopTransportEvent::Kind::failed) {
    failAll(CoreMethodException("transport_error", "Core transport failed",
                                json::value(errorText(e.error))));
  }
}

// Setting closing_ is what makes invoke refuse new calls. The binding belongs to others and is
// left running; only the subscriptions to it end.
Future<void> CoreRpcClient::close() {
  if (!closing_) {
    failAll(CoreMethodException("transport_disconnected", "Core RPC client is closed"));
    for (auto& c : subs_) disconnect(c);
    closing_ = Future<void>::value();
  }
  return *closing_;
}

}  // namespace velora::app
