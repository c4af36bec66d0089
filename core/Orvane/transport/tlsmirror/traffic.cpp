#include "transport/tlsmirror/traffic.h"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cstring>

#include "common/httputils/httputils.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "component/tls/client/state.h"
#include "transport/h2/session.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The User-Agent of a request whose step names none, as the HTTP layer of each version sends it.
constexpr std::string_view kH1UserAgent = "Go-http-client/1.1";
constexpr std::string_view kH2UserAgent = "Go-http-client/2.0";
// The HTTP/1.1 reader takes the carrier in reads of this size.
constexpr size_t kH1ReadSize = 4096;
constexpr size_t kMaxResponseHead = 64 * 1024;

// A name or value that would end its line or the head early.
bool BadFieldText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Status CheckFields(const TrafficRequest& req) {
  for (const auto& [k, v] : req.header) {
    if (k.empty() || BadFieldText(k) || k.find_first_of(" :\t") != std::string::npos) {
      return Fail(Errorf("tlsmirror: invalid header field name %q", k));
    }
    if (BadFieldText(v)) return Fail(Errorf("tlsmirror: invalid header field value for %q", k));
  }
  for (std::string_view s : {std::string_view(req.method), std::string_view(req.path),
                             std::string_view(req.host), std::string_view(req.authority)}) {
    if (BadFieldText(s) || s.find_first_of(" \t") != std::string_view::npos) {
      return Fail(Errorf("tlsmirror: invalid request text %q", std::string(s)));
    }
  }
  return Ok();
}

bool HasField(const TrafficHeaders& h, std::string_view lower_name) {
  for (const auto& [k, v] : h) {
    if (strings::ToLower(k) == lower_name) return true;
  }
  return false;
}

// Whether after the last colon there is a port (possibly empty), as a URL host reads.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of a URL's host[:port], without the port and without IPv6 brackets.
std::string HostnameOf(std::string_view hostport) {
  std::string_view host = hostport;
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos &&
                                        ValidOptionalPort(hostport.substr(colon))) {
    host = hostport.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// ---- HTTP/1.1 ----

class H1Transport;

class H1Body final : public TrafficBody {
 public:
  H1Body(std::shared_ptr<H1Transport> t, context::Context::Registration reg)
      : t_(std::move(t)), reg_(std::move(reg)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Status Close() override;

 private:
  std::shared_ptr<H1Transport> t_;
  context::Context::Registration reg_;
};

// One request after the other on the connection; a response's body is read through the same
// buffer as the next response's head.
class H1Transport final : public TrafficHTTPTransport,
                          public std::enable_shared_from_this<H1Transport> {
 public:
  explicit H1Transport(net::ConnPtr c) : conn_(std::move(c)) {}

  net::Task<Result<TrafficResponse>> RoundTrip(TrafficRequest req) override {
    auto self = shared_from_this();
    req.proto = "HTTP/1.1";
    if (auto st = CheckFields(req); !st) co_return Fail(st.error());
    // A body the caller left unread is taken off the connection first.
    if (in_body_) {
      std::vector<uint8_t> sink(kH1ReadSize);
      for (;;) {
        auto n = co_await ReadBody(sink);
        if (!n) {
          if (Is(n.error(), net::ErrEOF())) break;
          co_return Fail(n.error());
        }
      }
    }
    if (broken_) co_return Fail(net::ErrClosed());
    if (auto e = req.ctx.Err()) co_return Fail(e);
    const std::string method = req.method.empty() ? "GET" : req.method;
    std::string head = method + " " + (req.path.empty() ? std::string("/") : req.path) +
                       " HTTP/1.1\r\nHost: " + (req.host.empty() ? req.authority : req.host) + "\r\n";
    if (!HasField(req.header, "user-agent")) head += "User-Agent: " + std::string(kH1UserAgent) + "\r\n";
    for (const auto& [k, v] : req.header) {
      if (strings::ToLower(k) == "host" || strings::ToLower(k) == "content-length") continue;
      head += k + ": " + v + "\r\n";
    }
    if (!req.body.empty()) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n";
    head += req.body;
    std::weak_ptr<H1Transport> weak = self;
    auto reg = req.ctx.OnDone([weak](const Error&) {
      if (auto t = weak.lock()) t->Break();
    });
    auto w = co_await conn_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) {
      Break();
      co_return Fail(w.error());
    }
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(kMaxResponseHead);
    if (method == "HEAD") parser_->skip(true);
    auto h = co_await ReadHead();
    if (!h) {
      Break();
      if (auto e = req.ctx.Err()) co_return Fail(e);
      co_return Fail(h.error());
    }
    TrafficResponse r;
    r.status = static_cast<int>(parser_->get().result_int());
    r.proto = "HTTP/1.1";
    for (const auto& f : parser_->get()) {
      r.header.emplace_back(httputils::CanonicalHeaderKey(std::string(f.name_string())),
                            std::string(f.value()));
    }
    in_body_ = true;
    r.body = std::make_shared<H1Body>(self, std::move(reg));
    co_return r;
  }

  // The next body bytes of the current response; ErrEOF at its end.
  net::Task<Result<size_t>> ReadBody(std::span<uint8_t> b) {
    for (;;) {
      if (!in_body_ || parser_->is_done()) {
        in_body_ = false;
        co_return Fail(net::ErrEOF());
      }
      if (broken_) co_return Fail(net::ErrClosed());
      if (!pending_.empty()) {
        boost::system::error_code ec;
        parser_->get().body().data = b.data();
        parser_->get().body().size = b.size();
        size_t used = parser_->put(asio::buffer(pending_), ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        pending_.erase(0, used);
        const size_t got = b.size() - parser_->get().body().size;
        if (got > 0) co_return got;
        if (ec && ec != bhttp::error::need_more) {
          Break();
          co_return Fail(Errorf("tlsmirror: malformed HTTP response: %s", ec.message()));
        }
        if ((used > 0 && !ec) || parser_->is_done()) continue;
      }
      if (eof_) {
        boost::system::error_code ec;
        parser_->put_eof(ec);
        if (ec || !parser_->is_done()) {
          Break();
          co_return Fail(Error::New("unexpected EOF"));
        }
        in_body_ = false;
        broken_ = true;  // read to the close: nothing more comes on this connection
        co_return Fail(net::ErrEOF());
      }
      if (auto st = co_await Fill(); !st) {
        Break();
        co_return Fail(st.error());
      }
    }
  }

  void Break() {
    if (broken_) return;
    broken_ = true;
    (void)conn_->Close();
  }

 private:
  // One read of at most kH1ReadSize bytes into pending_; EOF is remembered, not an error.
  net::Task<Status> Fill() {
    auto n = co_await conn_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) {
        eof_ = true;
        co_return Ok();
      }
      co_return Fail(n.error());
    }
    pending_.append(reinterpret_cast<const char*>(buf_.data()), *n);
    co_return Ok();
  }

  net::Task<Status> ReadHead() {
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        parser_->get().body().data = nullptr;
        parser_->get().body().size = 0;
        size_t used = parser_->put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (parser_->is_header_done()) co_return Ok();
        if (ec && ec != bhttp::error::need_more) {
          co_return Fail(Errorf("tlsmirror: malformed HTTP response: %s", ec.message()));
        }
        if (used > 0 && !ec) continue;
      }
      if (eof_) co_return Fail(Error::New("unexpected EOF"));
      if (broken_) co_return Fail(net::ErrClosed());
      if (auto st = co_await Fill(); !st) co_return Fail(st.error());
    }
  }

  net::ConnPtr conn_;
  std::array<uint8_t, kH1ReadSize> buf_{};
  std::string pending_;
  bool eof_ = false;
  bool broken_ = false;
  bool in_body_ = false;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
};

net::Task<Result<size_t>> H1Body::Read(std::span<uint8_t> b) {
  if (!t_) co_return Fail(net::ErrClosed());
  if (b.empty()) co_return 0;
  auto t = t_;
  co_return co_await t->ReadBody(b);
}

Status H1Body::Close() {
  reg_.Reset();
  t_.reset();
  return Ok();
}

// ---- HTTP/2 ----

class H2Body final : public TrafficBody {
 public:
  H2Body(h2::StreamPtr s, context::Context::Registration reg)
      : s_(std::move(s)), reg_(std::move(reg)) {}
  ~H2Body() override { (void)Close(); }
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!s_) co_return Fail(net::ErrClosed());
    auto s = s_;
    co_return co_await s->Read(b);
  }
  Status Close() override {
    reg_.Reset();
    if (s_) s_->Reset();
    s_.reset();
    return Ok();
  }

 private:
  h2::StreamPtr s_;
  context::Context::Registration reg_;
};

class H2Transport final : public TrafficHTTPTransport {
 public:
  H2Transport(h2::ClientSessionPtr s, context::Context::Registration reg)
      : s_(std::move(s)), reg_(std::move(reg)) {}

  net::Task<Result<TrafficResponse>> RoundTrip(TrafficRequest req) override {
    req.proto = "HTTP/2";
    if (auto st = CheckFields(req); !st) co_return Fail(st.error());
    if (auto e = req.ctx.Err()) co_return Fail(e);
    h2::Headers fields = {
        {":method", req.method.empty() ? std::string("GET") : req.method},
        {":scheme", req.scheme},
        {":authority", req.host.empty() ? req.authority : req.host},
        {":path", req.path.empty() ? std::string("/") : req.path},
    };
    if (!HasField(req.header, "user-agent")) fields.emplace_back("user-agent", kH2UserAgent);
    for (const auto& [k, v] : req.header) {
      std::string n = strings::ToLower(k);
      // Connection-specific fields have no place in HTTP/2; the length is the body's own.
      if (n == "host" || n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
          n == "transfer-encoding" || n == "upgrade" || n == "content-length") {
        continue;
      }
      fields.emplace_back(std::move(n), v);
    }
    const bool with_body = !req.body.empty();
    if (with_body) fields.emplace_back("content-length", std::to_string(req.body.size()));
    auto st = co_await s_->OpenAsync(fields, with_body);
    if (!st) co_return Fail(st.error());
    h2::StreamPtr stream = *st;
    std::weak_ptr<h2::Stream> weak = stream;
    auto reg = req.ctx.OnDone([weak](const Error&) {
      if (auto s = weak.lock()) s->Reset();
    });
    if (with_body) {
      auto w = co_await stream->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()));
      if (!w) {
        stream->Reset();
        if (auto e = req.ctx.Err()) co_return Fail(e);
        co_return Fail(w.error());
      }
      stream->CloseWrite();
    }
    auto head = co_await stream->AwaitResponse();
    if (!head) {
      stream->Reset();
      if (auto e = req.ctx.Err()) co_return Fail(e);
      co_return Fail(head.error());
    }
    TrafficResponse r;
    r.status = head->status;
    r.proto = "HTTP/2";
    for (const auto& [k, v] : head->headers) r.header.emplace_back(httputils::CanonicalHeaderKey(k), v);
    r.body = std::make_shared<H2Body>(stream, std::move(reg));
    co_return r;
  }

 private:
  h2::ClientSessionPtr s_;
  context::Context::Registration reg_;
};

// Reads the carrier to its end and throws everything away, so that the mirrored session keeps
// moving; then closes it.
net::Task<void> DrainCarrier(net::ConnPtr carrier) {
  std::vector<uint8_t> b(16 * 1024);
  for (;;) {
    auto n = co_await carrier->Read(b);
    if (!n) break;
  }
  (void)carrier->Close();
}

net::Task<Status> ReadToEnd(TrafficBody& body) {
  std::vector<uint8_t> sink(16 * 1024);
  for (;;) {
    auto n = co_await body.Read(sink);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return Ok();
      co_return Fail(n.error());
    }
  }
}

net::Task<void> DrainBody(std::shared_ptr<TrafficBody> body) {
  (void)co_await ReadToEnd(*body);
  (void)body->Close();
}

// Uniform in [0, bound) from the cryptographic random source.
Result<uint32_t> RandomBelow(uint32_t bound) {
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) {
      return Fail(Error::New("tlsmirror: random source failed"));
    }
  } while (v >= limit);
  return v % bound;
}

// A signed 32-bit sum that wraps as the configuration's numbers do.
int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The generator's task: the recall signal follows the hidden connection's end; the exit signal is
// given when the generator returns.
net::Task<void> GeneratorTask(std::shared_ptr<HiddenConn> hidden, net::ConnPtr carrier,
                              std::optional<TrafficGenerator> gen, std::string protocol,
                              net::deadline::SignalPtr ready, net::deadline::SignalPtr exited) {
  auto recall = std::make_shared<net::deadline::Signal>();
  const context::Context ctx = hidden->Ctx();
  auto reg = ctx.OnDone([recall](const Error&) { recall->Fire(); });
  // The generator holds the connection's context, not the connection: a hidden connection
  // nobody holds any more ends, and with it the carrier.
  hidden.reset();
  std::function<void()> give_ready = [ready] { ready->Fire(); };
  co_await RunTrafficGenerator(ctx, std::move(carrier), std::move(gen), std::move(protocol),
                               std::move(give_ready), recall);
  exited->Fire();
}

}  // namespace

net::Task<Status> StartCarrierTraffic(const context::Context& dial_ctx,
                                      std::shared_ptr<HiddenConn> hidden, net::ConnPtr carrier,
                                      const std::optional<TrafficGenerator>& gen) {
  const std::string protocol = component::tls::GetTLSConnectionState(carrier).negotiated_protocol;
  auto ready = std::make_shared<net::deadline::Signal>();
  auto exited = std::make_shared<net::deadline::Signal>();
  const bool waits = TrafficGeneratorWaitsForReady(gen);
  const context::Context hidden_ctx = hidden->Ctx();
  const MirrorPtr mirror = hidden->Mirror();
  auto ex = carrier->GetExecutor();
  runtime::Spawn(ex, GeneratorTask(std::move(hidden), carrier, gen, protocol, ready, exited),
                 "tlsmirror carrier traffic");
  if (!waits) co_return Ok();
  auto mirror_done = mirror->Done();
  co_await (ready->Wait() || exited->Wait() || dial_ctx.Done() || hidden_ctx.Done() ||
            mirror_done->Wait());
  if (ready->Fired()) co_return Ok();
  if (auto e = dial_ctx.Err()) co_return Fail(e);
  if (auto e = hidden_ctx.Err()) co_return Fail(e);
  if (exited->Fired()) co_return Fail(ErrTrafficGeneratorExitedBeforeReady());
  if (auto e = mirror->Ctx().Err()) co_return Fail(e);
  co_return Fail(context::Canceled());
}

const Error& ErrTrafficGeneratorExitedBeforeReady() {
  static const Error e = Error::New("tlsmirror: carrier traffic generator exited before ready");
  return e;
}

Result<TrafficHTTPTransportPtr> NewTrafficHTTPTransport(const context::Context& ctx,
                                                        net::ConnPtr conn,
                                                        std::string_view protocol) {
  if (protocol == "h2") {
    h2::SessionOptions opt;
    opt.clock = ctx.Clock();
    auto s = h2::ClientSession::Start(std::move(conn), opt);
    if (!s) return Fail(s.error());
    std::weak_ptr<h2::ClientSession> weak = *s;
    auto reg = ctx.OnDone([weak](const Error& e) {
      if (auto s = weak.lock()) s->Close(e);
    });
    return TrafficHTTPTransportPtr(std::make_shared<H2Transport>(*s, std::move(reg)));
  }
  if (protocol == "http/1.1" || protocol.empty()) {
    return TrafficHTTPTransportPtr(std::make_shared<H1Transport>(std::move(conn)));
  }
  return Fail(Errorf("tlsmirror: unknown carrier ALPN %q", std::string(protocol)));
}

bool TrafficGeneratorWaitsForReady(const std::optional<TrafficGenerator>& gen) {
  if (!gen) return false;
  for (const auto& s : gen->steps) {
    if (s.connection_ready) return true;
  }
  return false;
}

TrafficRequest BuildTrafficRequest(const TrafficStep& step) {
  TrafficRequest r;
  r.method = step.method.empty() ? "GET" : step.method;
  r.scheme = "https";
  r.authority = step.host;
  r.path = step.path;
  r.host = HostnameOf(step.host);
  r.header.reserve(step.headers.size());
  for (const auto& h : step.headers) {
    if (h.name.empty()) continue;
    const std::string name = httputils::CanonicalHeaderKey(h.name);
    if (!h.value.empty()) r.header.emplace_back(name, h.value);
    for (const auto& v : h.values) r.header.emplace_back(name, v);
  }
  return r;
}

Result<std::optional<int64_t>> ChooseNextTrafficStep(const TrafficStep& step) {
  if (step.next_step.empty()) return std::optional<int64_t>();
  int32_t total = 0;
  for (const auto& c : step.next_step) total = Add32(total, c.weight);
  if (total <= 0) return Fail(Errorf("tlsmirror: invalid next-step weight total %d", total));
  auto r = RandomBelow(static_cast<uint32_t>(total));
  if (!r) return Fail(r.error());
  int32_t sum = 0;
  for (const auto& c : step.next_step) {
    sum = Add32(sum, c.weight);
    if (sum > static_cast<int32_t>(*r)) return std::optional<int64_t>(c.goto_location);
  }
  // Only reachable when weights of both signs make the running sum pass the total's range.
  return std::optional<int64_t>(step.next_step.back().goto_location);
}

net::Task<Status> RunTrafficStep(const context::Context& ctx, TrafficHTTPTransport& transport,
                                 const TrafficStep& step, std::string_view protocol) {
  const clock::ClockPtr clk = ctx.Clock();
  TrafficRequest req = BuildTrafficRequest(step);
  const clock::TimePoint start = clk->Now();
  // The request carries no context: the end of the hidden connection does not cut it short, the
  // end of the mirror (which breaks the carrier) does.
  auto resp = co_await transport.RoundTrip(std::move(req));
  if (!resp) co_return Fail(resp.error());
  if (step.h2_do_not_wait_for_download_finish && protocol == "h2") {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, DrainBody(resp->body), "tlsmirror carrier download");
  } else {
    auto st = co_await ReadToEnd(*resp->body);
    auto closed = resp->body->Close();
    if (!st) co_return Fail(st.error());
    if (!closed) co_return Fail(closed.error());
  }
  const clock::Duration elapsed = clk->Now() - start;
  auto target = step.wait_time.Duration();
  if (!target) co_return Fail(target.error());
  if (elapsed >= *target) co_return Ok();
  const clock::TimePoint until = clk->Now() + (*target - elapsed);
  auto sleep = clk->SleepUntil(until);
  auto done = ctx.Done();
  (void)co_await (std::move(sleep) || std::move(done));
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return Ok();
}

net::Task<void> RunTrafficGenerator(context::Context ctx, net::ConnPtr carrier,
                                    std::optional<TrafficGenerator> gen, std::string protocol,
                                    std::function<void()> ready, net::deadline::SignalPtr recall) {
  if (!gen || gen->steps.empty()) {
    co_await DrainCarrier(carrier);
    co_return;
  }
  auto transport = NewTrafficHTTPTransport(ctx, carrier, protocol);
  if (!transport) {
    (void)carrier->Close();
    co_return;
  }
  const auto& steps = gen->steps;
  bool ready_given = false;
  int64_t index = 0;
  bool failed = false;
  while (!ctx.IsDone()) {
    if (index < 0 || index >= static_cast<int64_t>(steps.size())) {
      (void)carrier->Close();
      co_return;
    }
    const TrafficStep& step = steps[static_cast<size_t>(index)];
    auto st = co_await RunTrafficStep(ctx, **transport, step, protocol);
    if (!st) {
      failed = true;
      break;
    }
    if (step.connection_ready && !ready_given) {
      ready_given = true;
      if (ready) ready();
    }
    if (step.connection_recall_exit && (ctx.IsDone() || (recall && recall->Fired()))) {
      (void)carrier->Close();
      co_return;
    }
    auto next = ChooseNextTrafficStep(step);
    if (!next) {
      failed = true;
      break;
    }
    index = *next ? **next : index + 1;
  }
  // After a stop on an error nothing would read an HTTP/1.1 carrier any more, and the mirror's
  // server-to-client direction would back up behind it: the rest is read and thrown away, in a
  // task of its own, since the generator itself has ended. Over HTTP/2 the client connection's
  // reader goes on. A stop at the context's end leaves the carrier to the mirror, which ends with
  // the hidden connection.
  if (failed && protocol != "h2" && !ctx.IsDone()) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, DrainCarrier(carrier), "tlsmirror carrier drain");
  }
}

}  // namespace orvane::transport::tlsmirror
