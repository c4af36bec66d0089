// Connection enrolment: the derivations, the hand-written protobuf messages, the registrations,
// the client's check over a control connection and the server's answer to it.
#include "transport/tlsmirror/enrollment.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>

#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/crypto.h"
#include "transport/tlsmirror/traffic.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::tlsmirror {

using net::Task;

namespace {

// The labels of the enrolment derivations; both ends must use the same ones.
constexpr std::string_view kSecondaryKeyLabel = "velora tlsmirror: secondary key of the primary key :";
constexpr std::string_view kServerIdentifierLabel =
    "velora tlsmirror: connection enrolment server identifier of a key :";
constexpr std::string_view kEnrollmentRequestLabel = "velora tlsmirror: connection enrolment request ::";
static_assert(kSecondaryKeyLabel.size() == 52);
static_assert(kServerIdentifierLabel.size() == 67);
static_assert(kEnrollmentRequestLabel.size() == 49);
static_assert(kEnrollmentHostSuffix.size() == 39 && kEnrollmentHostSuffix.front() == '.' &&
              kEnrollmentHostSuffix.ends_with(".arpa"));

constexpr auto kEnrollmentTimeout = std::chrono::seconds(30);

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string AsText(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

const Error& ErrInvalidFieldNumber() {
  static const Error e = Error::New("tlsmirror: invalid protobuf field number");
  return e;
}

// ---- protobuf encoding ----

void AppendProtoVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void AppendProtoBytes(Bytes& out, uint8_t tag, std::span<const uint8_t> b) {
  if (b.empty()) return;
  out.push_back(tag);
  AppendProtoVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

struct Tag {
  uint64_t field = 0;
  uint64_t wire_type = 0;
  size_t len = 0;
};

Result<Tag> ConsumeTag(std::span<const uint8_t> b) {
  auto v = ConsumeProtoVarint(b);
  if (!v) return Fail(v.error());
  if (v->value < 8) return Fail(ErrInvalidFieldNumber());
  return Tag{.field = v->value >> 3, .wire_type = v->value & 7, .len = v->len};
}

Result<size_t> SkipValue(std::span<const uint8_t> b, uint64_t field, uint64_t wire_type, int depth) {
  switch (wire_type) {
    case 0: {
      auto v = ConsumeProtoVarint(b);
      if (!v) return Fail(v.error());
      return v->len;
    }
    case 1:
      if (b.size() < 8) return Fail(ErrUnexpectedEOF());
      return size_t(8);
    case 2: {
      auto v = ConsumeProtoVarint(b);
      if (!v) return Fail(v.error());
      if (v->value > b.size() - v->len) return Fail(ErrUnexpectedEOF());
      return v->len + size_t(v->value);
    }
    case 3: {
      if (depth >= kMaxProtoGroupDepth) {
        return Fail(Error::New("tlsmirror: protobuf groups nested too deeply"));
      }
      size_t pos = 0;
      for (;;) {
        auto t = ConsumeTag(b.subspan(pos));
        if (!t) return Fail(t.error());
        pos += t->len;
        if (t->wire_type == 4) {
          if (t->field != field) return Fail(Error::New("tlsmirror: mismatched protobuf end group"));
          return pos;
        }
        auto n = SkipValue(b.subspan(pos), t->field, t->wire_type, depth + 1);
        if (!n) return Fail(n.error());
        pos += *n;
      }
    }
    case 4:
      return Fail(Error::New("tlsmirror: unexpected protobuf end group"));
    case 5:
      if (b.size() < 4) return Fail(ErrUnexpectedEOF());
      return size_t(4);
    default:
      return Fail(Errorf("tlsmirror: unsupported enrollment protobuf wire type %d", wire_type));
  }
}

// ---- context values ----

// The loopback protection of every server identifier set on the way down (a later setting of an
// identifier replaces an earlier one).
using LoopbackFlags = std::map<std::string, bool, std::less<>>;
const context::Key<LoopbackFlags> kLoopbackKey;
const context::Key<bool> kEnrollmentBypassKey;

context::Context WithLoopbackValue(const context::Context& ctx, std::string_view id, bool on) {
  LoopbackFlags flags;
  if (const auto* f = ctx.Value(kLoopbackKey)) flags = *f;
  flags.insert_or_assign(std::string(id), on);
  return context::WithValue(ctx, kLoopbackKey, std::move(flags));
}

// ---- the processors of the process ----

struct Processors {
  std::mutex mu;
  std::map<std::string, EnrollmentProcessorPtr, std::less<>> by_key;
};

Processors& AllProcessors() {
  static Processors p;
  return p;
}

// ---- the control connection's server ----

// The accepted connection of a SingleConnListener: closing it closes the listener first.
class NotifyCloseConn final : public net::ForwardingConn {
 public:
  NotifyCloseConn(net::ConnPtr c, std::function<void()> notify)
      : ForwardingConn(std::move(c), net::BufferPath::kForward), notify_(std::move(notify)) {}
  Status Close() override {
    if (notify_) notify_();
    return ForwardingConn::Close();
  }

 private:
  std::function<void()> notify_;
};

Task<Result<Bytes>> ReadRequestBody(const xhttp::BodyPtr& body) {
  Bytes out;
  if (!body) co_return out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    if (out.size() + *n > kMaxEnrollmentRequestBody) {
      co_return Fail(Error::New("tlsmirror: enrollment request body too large"));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

Task<void> HandleEnrollmentRequest(EnrollmentProcessorPtr p, xhttp::ResponseWriterPtr w,
                                   xhttp::ServerRequestPtr req) {
  auto body = co_await ReadRequestBody(req->body);
  const EnrollmentAnswer a = AnswerEnrollmentRequest(*p, body);
  if (a.status != 200) {
    // The standard error reply: its text ends with the line break it adds.
    std::string text = a.body;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    co_await xhttp::HTTPError(*w, text, a.status);
    co_return;
  }
  w->header().Set("Content-Type", a.content_type);
  w->header().Set("Content-Length", std::to_string(a.body.size()));
  if (!co_await w->WriteHeader(200)) co_return;
  if (!a.body.empty()) (void)co_await w->Write(AsBytes(a.body));
  (void)co_await w->Flush();
}

// ---- the client's exchange ----

Task<Result<EnrollmentReply>> PostHere(context::Context ctx, net::ConnPtr conn,
                                       std::string authority, Bytes body) {
  // The carrier transport of the check: an HTTP/2 client with prior knowledge over conn, which
  // the time-out (or the caller's end) breaks wherever it waits.
  auto transport = NewTrafficHTTPTransport(ctx, std::move(conn), "h2");
  if (!transport) co_return Fail(transport.error());
  TrafficRequest req;
  req.method = "POST";
  req.scheme = "http";
  req.authority = authority;
  req.body.assign(body.begin(), body.end());
  req.ctx = ctx;
  auto resp = co_await (*transport)->RoundTrip(std::move(req));
  if (!resp) co_return Fail(ctx.Err() ? ctx.Err() : resp.error());
  EnrollmentReply out{.status = resp->status};
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await resp->body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) break;
      co_return Fail(ctx.Err() ? ctx.Err() : n.error());
    }
    if (out.body.size() + *n > kMaxEnrollmentRequestBody) {
      co_return Fail(Error::New("tlsmirror: enrollment response body too large"));
    }
    out.body.insert(out.body.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  (void)resp->body->Close();
  co_return out;
}

// Watches ctx for the check: its end (the time-out) closes the control connection; the check's own
// end cancels ctx, which ends the watcher too.
Task<void> WatchCheck(context::Context ctx, net::ConnPtr conn) {
  co_await ctx.Done();
  (void)conn->Close();
}

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& ErrEnrollmentFailed() {
  static const Error e = Error::New("tlsmirror: connection enrollment failed");
  return e;
}

const Error& ErrLoopbackRefused() {
  static const Error e = Error::New("tlsmirror: loopback protection refused dialing to self");
  return e;
}

// ---- derivations ----

Result<SecondaryKey> DeriveSecondaryKey(std::span<const uint8_t> primary_key, std::string_view purpose) {
  if (primary_key.size() != 32) return Fail(Error::New("tlsmirror: invalid primary key size"));
  std::string info(kSecondaryKeyLabel);
  info += purpose;
  Bytes k = component::tls::client::HkdfExpand(EVP_sha256(), primary_key, AsBytes(info), 16);
  if (k.size() != 16) return Fail(Error::New("tlsmirror: key derivation failed"));
  SecondaryKey out;
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

Result<SecondaryKey> DeriveEnrollmentServerIdentifier(std::span<const uint8_t> primary_key) {
  return DeriveSecondaryKey(primary_key, kServerIdentifierLabel);
}

Result<SecondaryKey> DeriveEnrollmentRequestKey(std::span<const uint8_t> primary_key,
                                                const Random& client_random,
                                                const Random& server_random) {
  auto d = DeriveEncryptionKey(primary_key, kEnrollmentRequestLabel, client_random, server_random);
  if (!d) return Fail(d.error());
  return d->key;
}

std::string Base32HexLower(std::span<const uint8_t> b) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve((b.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primary_key) {
  auto id = DeriveEnrollmentServerIdentifier(primary_key);
  if (!id) return Fail(id.error());
  return Base32HexLower(*id) + std::string(kEnrollmentHostSuffix);
}

// ---- protobuf ----

Result<ProtoVarint> ConsumeProtoVarint(std::span<const uint8_t> b) {
  ProtoVarint v;
  for (size_t i = 0;; ++i) {
    if (i == 10) return Fail(Error::New("tlsmirror: invalid protobuf varint"));
    if (i >= b.size()) return Fail(ErrUnexpectedEOF());
    const uint8_t c = b[i];
    v.value |= uint64_t(c & 0x7F) << (7 * i);  // bits beyond 64 fall away
    if (!(c & 0x80)) {
      v.len = i + 1;
      return v;
    }
  }
}

Result<size_t> SkipProtoValue(std::span<const uint8_t> b, uint64_t field, uint64_t wire_type) {
  return SkipValue(b, field, wire_type, 0);
}

Bytes MarshalEnrollmentConfirmationReq(const EnrollmentConfirmationReq& r) {
  Bytes out;
  AppendProtoBytes(out, 0x0A, r.server_identifier);
  AppendProtoBytes(out, 0x12, r.client_random);
  AppendProtoBytes(out, 0x1A, r.server_random);
  return out;
}

Result<EnrollmentConfirmationReq> UnmarshalEnrollmentConfirmationReq(std::span<const uint8_t> b) {
  EnrollmentConfirmationReq r;
  size_t pos = 0;
  while (pos < b.size()) {
    auto t = ConsumeTag(b.subspan(pos));
    if (!t) return Fail(t.error());
    pos += t->len;
    if (t->wire_type != 2) {
      auto n = SkipProtoValue(b.subspan(pos), t->field, t->wire_type);
      if (!n) return Fail(n.error());
      pos += *n;
      continue;
    }
    auto l = ConsumeProtoVarint(b.subspan(pos));
    if (!l) return Fail(l.error());
    pos += l->len;
    if (l->value > b.size() - pos) return Fail(ErrUnexpectedEOF());
    const auto v = b.subspan(pos, size_t(l->value));
    pos += v.size();
    switch (t->field) {
      case 1: r.server_identifier.assign(v.begin(), v.end()); break;
      case 2: r.client_random.assign(v.begin(), v.end()); break;
      case 3: r.server_random.assign(v.begin(), v.end()); break;
      default: break;  // 4 and 5 are known and unused, others unknown: both are passed over
    }
  }
  return r;
}

Bytes MarshalEnrollmentConfirmationResp(bool confirmed) {
  if (!confirmed) return {};
  return {0x08, 0x01};
}

Result<bool> UnmarshalEnrollmentConfirmationResp(std::span<const uint8_t> b) {
  bool confirmed = false;
  size_t pos = 0;
  while (pos < b.size()) {
    auto t = ConsumeTag(b.subspan(pos));
    if (!t) return Fail(t.error());
    pos += t->len;
    if (t->field == 1 && t->wire_type == 0) {
      auto v = ConsumeProtoVarint(b.subspan(pos));
      if (!v) return Fail(v.error());
      confirmed = v->value != 0;
      pos += v->len;
      continue;
    }
    auto n = SkipProtoValue(b.subspan(pos), t->field, t->wire_type);
    if (!n) return Fail(n.error());
    pos += *n;
  }
  return confirmed;
}

// ---- registrations ----

Result<std::function<void()>> EnrollmentProcessor::Add(const HiddenConnPtr& hidden,
                                                       const Random& client_random,
                                                       const Random& server_random) {
  auto k = DeriveEnrollmentRequestKey(key_, client_random, server_random);
  if (!k) return Fail(k.error());
  std::string key = AsText(*k);
  std::weak_ptr<HiddenConn> weak = hidden;
  {
    std::lock_guard lk(mu_);
    if (active_.contains(key)) return Fail(Error::New("tlsmirror: enrollment connection already exists"));
    active_.emplace(key, weak);
  }
  // The remover deletes this registration only, never a later one under the same key.
  return std::function<void()>([this, key, weak] {
    std::lock_guard lk(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return;
    const auto& held = it->second;
    if (!held.owner_before(weak) && !weak.owner_before(held)) active_.erase(it);
  });
}

Result<bool> EnrollmentProcessor::Verify(const EnrollmentConfirmationReq& req) {
  if (req.client_random.size() != 32 || req.server_random.size() != 32) {
    return Fail(Error::New("tlsmirror: enrollment request is missing handshake random"));
  }
  Random cr, sr;
  std::memcpy(cr.data(), req.client_random.data(), 32);
  std::memcpy(sr.data(), req.server_random.data(), 32);
  auto k = DeriveEnrollmentRequestKey(key_, cr, sr);
  if (!k) return Fail(k.error());
  std::lock_guard lk(mu_);
  return active_.contains(AsText(*k));
}

size_t EnrollmentProcessor::Active() const {
  std::lock_guard lk(mu_);
  return active_.size();
}

EnrollmentProcessorPtr EnrollmentProcessorFor(const PrimaryKey& key) {
  auto& all = AllProcessors();
  const std::string k = AsText(key);
  std::lock_guard lk(all.mu);
  auto it = all.by_key.find(k);
  if (it != all.by_key.end()) return it->second;
  auto p = std::make_shared<EnrollmentProcessor>(key);
  all.by_key.emplace(k, p);
  return p;
}

Mirror::Hook EnrollmentRegistrationHook(std::weak_ptr<HiddenConn> hidden, const PrimaryKey& key) {
  // Touched by the destination's worker task only.
  auto registered = std::make_shared<bool>(false);
  return [hidden = std::move(hidden), key, registered](Record& r) -> net::Task<Result<bool>> {
    if (r.type != kHandshake || *registered) co_return false;
    auto c = hidden.lock();
    if (!c) co_return false;
    auto randoms = c->Mirror()->HandshakeRandom();
    if (!randoms) co_return false;
    auto remove = EnrollmentProcessorFor(key)->Add(c, randoms->first, randoms->second);
    if (!remove) co_return false;
    c->SetEnrollmentRemove(std::move(*remove));
    *registered = true;
    co_return false;
  };
}

// ---- context values ----

context::Context WithLoopbackProtection(const context::Context& ctx, std::string_view server_id) {
  return WithLoopbackValue(ctx, server_id, true);
}

context::Context WithSecondaryLoopbackProtection(const context::Context& ctx,
                                                 std::string_view server_id) {
  return WithLoopbackValue(ctx, server_id, false);
}

bool IsLoopbackProtectionEnabled(const context::Context& ctx, std::string_view server_id) {
  const auto* f = ctx.Value(kLoopbackKey);
  if (!f) return false;
  auto it = f->find(server_id);
  return it != f->end() && it->second;
}

context::Context WithConnectionEnrollmentBypass(const context::Context& ctx) {
  return context::WithValue(ctx, kEnrollmentBypassKey, true);
}

bool IsConnectionEnrollmentBypassed(const context::Context& ctx) {
  const bool* v = ctx.Value(kEnrollmentBypassKey);
  return v && *v;
}

// ---- the client's check ----

Status CheckEnrollmentLoopback(const context::Context& ctx, const PrimaryKey& key) {
  auto id = DeriveEnrollmentServerIdentifier(key);
  if (!id) return Fail(id.error());
  if (IsLoopbackProtectionEnabled(ctx, AsText(*id))) return Fail(ErrLoopbackRefused());
  return Ok();
}

Task<Result<EnrollmentReply>> PostEnrollmentRequest(const context::Context& ctx, net::ConnPtr conn,
                                                    const std::string& authority, Bytes body) {
  // The HTTP/2 session lives on the connection's executor.
  auto ex = conn->GetExecutor();
  auto task = PostHere(ctx, std::move(conn), authority, std::move(body));
  co_return co_await runtime::AwaitOn(ex, std::move(task));
}

Task<Status> VerifyConnectionEnrollment(const HiddenConnPtr& hidden, const context::Context& ctx,
                                        const ClientConfig& cfg) {
  if (!cfg.enrollment_dialer) {
    co_return Fail(Error::New("tlsmirror: connection enrolment requires an enrollment dialer"));
  }
  auto randoms = hidden->Mirror()->HandshakeRandom();
  if (!randoms) co_return Fail(randoms.error());
  auto key = DecodePrimaryKey(cfg.config.primary_key);
  if (!key) co_return Fail(key.error());
  auto id = DeriveEnrollmentServerIdentifier(*key);
  if (!id) co_return Fail(id.error());
  auto host = ServerIdentifierHost(*key);
  if (!host) co_return Fail(host.error());

  auto [tctx, cancel] = context::WithTimeout(ctx, kEnrollmentTimeout);
  struct Cancel {
    context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  const bool egress = cfg.config.connection_enrolment &&
                      !cfg.config.connection_enrolment->primary_egress_outbound.empty();
  context::Context dctx = egress ? WithLoopbackProtection(tctx, AsText(*id))
                                 : WithSecondaryLoopbackProtection(tctx, AsText(*id));
  dctx = WithConnectionEnrollmentBypass(dctx);

  const std::string network = "tcp";
  const std::string address = netip::JoinHostPort(*host, "80");
  auto conn = co_await cfg.enrollment_dialer(dctx, network, address);
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr control = *conn;
  struct CloseConn {
    net::ConnPtr c;
    ~CloseConn() { (void)c->Close(); }
  } close_on_exit{control};
  runtime::Spawn(control->GetExecutor(), WatchCheck(tctx, control), "tlsmirror enrolment watch");

  const EnrollmentConfirmationReq req{
      .server_identifier = Bytes(id->begin(), id->end()),
      .client_random = Bytes(randoms->first.begin(), randoms->first.end()),
      .server_random = Bytes(randoms->second.begin(), randoms->second.end())};
  Bytes body = MarshalEnrollmentConfirmationReq(req);
  auto reply = co_await PostEnrollmentRequest(tctx, control, *host, std::move(body));
  if (!reply) co_return Fail(tctx.Err() ? tctx.Err() : reply.error());
  if (reply->status != 200) {
    co_return Fail(Errorf("tlsmirror: unexpected enrollment response status %d", reply->status));
  }
  auto confirmed = UnmarshalEnrollmentConfirmationResp(reply->body);
  if (!confirmed) co_return Fail(confirmed.error());
  if (!*confirmed) co_return Fail(ErrEnrollmentFailed());
  co_return Ok();
}

// ---- the server's answer ----

EnrollmentAnswer AnswerEnrollmentRequest(EnrollmentProcessor& p, const Result<Bytes>& body) {
  auto error = [](int status, const std::string& text) {
    return EnrollmentAnswer{.status = status, .content_type = "text/plain; charset=utf-8",
                            .body = text + "\n"};
  };
  if (!body) return error(500, "failed to read request body: " + body.error().Text());
  auto req = UnmarshalEnrollmentConfirmationReq(*body);
  if (!req) return error(400, "failed to unmarshal request: " + req.error().Text());
  auto registered = p.Verify(*req);
  if (!registered) {
    return error(500, "failed to verify connection enrollment: " + registered.error().Text());
  }
  const Bytes resp = MarshalEnrollmentConfirmationResp(*registered);
  return {.status = 200, .content_type = "application/octet-stream", .body = AsText(resp)};
}

std::shared_ptr<SingleConnListener> SingleConnListener::New(net::ConnPtr conn) {
  auto l = std::shared_ptr<SingleConnListener>(new SingleConnListener());
  l->local_ = conn->LocalAddr();
  l->conn_ = std::move(conn);
  return l;
}

Task<Result<net::ConnPtr>> SingleConnListener::Accept(const net::Executor&) {
  net::ConnPtr c;
  {
    std::lock_guard lk(mu_);
    c = std::move(conn_);
    conn_ = nullptr;
  }
  if (c && !done_->Fired()) {
    std::weak_ptr<SingleConnListener> weak = weak_from_this();
    co_return net::ConnPtr(std::make_shared<NotifyCloseConn>(std::move(c), [weak] {
      if (auto l = weak.lock()) (void)l->Close();
    }));
  }
  auto done = done_;
  co_await done->Wait();
  co_return Fail(net::ErrClosed());
}

net::NetAddrPtr SingleConnListener::Addr() const {
  std::lock_guard lk(const_cast<std::mutex&>(mu_));
  if (conn_) return local_;
  return netip::TCPAddrFrom(netip::AddrPort());
}

Status SingleConnListener::Close() {
  done_->Fire();
  return Ok();
}

Task<Status> ServeEnrollmentControlConnection(const context::Context& ctx, net::ConnPtr conn,
                                              const std::string& primary_key) {
  auto key = DecodePrimaryKey(primary_key);
  if (!key) {
    (void)conn->Close();
    co_return Fail(key.error());
  }
  auto processor = EnrollmentProcessorFor(*key);
  auto ex = conn->GetExecutor();
  auto listener = SingleConnListener::New(conn);
  // The watcher: the end of ctx closes the listener and the connection being served; the end of
  // this call cancels wctx, which ends the watcher as well.
  auto watch = context::WithCancel(ctx);
  const context::Context wctx = watch.first;
  struct Cancel {
    context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{watch.second};
  runtime::Spawn(ex, [wctx, listener, conn]() -> Task<void> {
    co_await wctx.Done();
    (void)listener->Close();
    (void)conn->Close();
  }, "tlsmirror enrolment server watch");

  xhttp::Handler handler = [processor](xhttp::ResponseWriterPtr w,
                                       xhttp::ServerRequestPtr req) -> Task<void> {
    return HandleEnrollmentRequest(processor, std::move(w), std::move(req));
  };
  for (;;) {
    auto c = co_await listener->Accept(ex);
    if (!c) {
      if (Is(c.error(), net::ErrClosed())) co_return Ok();
      co_return Fail(c.error());
    }
    // HTTP/2 in cleartext with prior knowledge only; the connection is served to its end.
    const xhttp::ServeOptions opt{.ctx = wctx, .http1 = false};
    co_await xhttp::ServeConn(*c, handler, opt);
    (void)(*c)->Close();
  }
}

}  // namespace orvane::transport::tlsmirror
