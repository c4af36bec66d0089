#include "transport/gun/gun.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/net/wrap/handshake.h"
#include "common/runtime/runtime.h"
#include "component/tls/client/state.h"
#include "component/tls/tls.h"

namespace orvane::transport::gun {

namespace asio = boost::asio;

std::string ServiceNameToPath(std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

size_t VarintSize(uint64_t n) {
  size_t s = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++s;
  }
  return s;
}

size_t PutHeader(uint8_t* out, uint64_t n) {
  size_t vs = VarintSize(n);
  uint64_t grpc_len = 1 + vs + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(grpc_len >> 24);
  out[2] = static_cast<uint8_t>(grpc_len >> 16);
  out[3] = static_cast<uint8_t>(grpc_len >> 8);
  out[4] = static_cast<uint8_t>(grpc_len);
  out[5] = 0x0A;
  size_t i = 6;
  while (n >= 0x80) {
    out[i++] = static_cast<uint8_t>(n) | 0x80;
    n >>= 7;
  }
  out[i++] = static_cast<uint8_t>(n);
  return i;
}

const Error& ErrInvalidLength() {
  static const Error e = Error::New("invalid length");
  return e;
}

const Error& ErrCompressed() {
  static const Error e = Error::New("gun: compressed message is not supported");
  return e;
}

// MessageDecoder

Result<size_t> MessageDecoder::Decode(std::span<const uint8_t>& in, std::span<uint8_t> out) {
  if (err_) return Fail(err_);
  size_t written = 0;
  // Bytes decoded before a broken header are handed out first; the error comes with the next call.
  auto fail = [&](const Error& e) -> Result<size_t> {
    err_ = e;
    if (written > 0) return written;
    return Fail(e);
  };
  while (!in.empty()) {
    if (remain_ > 0) {
      if (written == out.size()) break;
      size_t n = static_cast<size_t>(std::min<uint64_t>({remain_, in.size(), out.size() - written}));
      std::memcpy(out.data() + written, in.data(), n);
      written += n;
      remain_ -= n;
      in = in.subspan(n);
      continue;
    }
    if (hdr_len_ < 5) {
      hdr_[hdr_len_++] = in[0];
      in = in.subspan(1);
      if (hdr_len_ < 5) continue;
      if (hdr_[0] == 1) return fail(ErrCompressed());
      if (hdr_[0] != 0) return fail(ErrInvalidLength());
      uint32_t len = (uint32_t(hdr_[1]) << 24) | (uint32_t(hdr_[2]) << 16) |
                     (uint32_t(hdr_[3]) << 8) | hdr_[4];
      if (len == 0) {
        hdr_len_ = 0;  // an empty message (no field at all): nothing to carry
        continue;
      }
      key_pending_ = true;
      continue;
    }
    if (key_pending_) {
      // Only field 1 as bytes carries the stream; anything else is not a message of ours.
      if (in[0] != 0x0A) return fail(ErrInvalidLength());
      in = in.subspan(1);
      key_pending_ = false;
      var_ = 0;
      var_len_ = 0;
      continue;
    }
    uint8_t b = in[0];
    in = in.subspan(1);
    if (var_len_ == 9 && b > 1) return fail(ErrInvalidLength());  // more than 64 bits
    var_ |= uint64_t(b & 0x7F) << (7 * var_len_);
    ++var_len_;
    if (b & 0x80) {
      if (var_len_ == 10) return fail(ErrInvalidLength());
      continue;
    }
    remain_ = var_;
    hdr_len_ = 0;
    var_len_ = 0;
  }
  return written;
}

Error MessageDecoder::AtEnd() const {
  if (err_) return err_;
  // A cut varint cannot be read as a length; a cut header before it is the stream's end.
  if (hdr_len_ == 5 && !key_pending_ && var_len_ > 0) return ErrInvalidLength();
  return {};
}

// Conn

Conn::~Conn() {
  h2::StreamPtr s;
  std::function<void()> on_close;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      s = stream_;
      on_close = std::move(on_close_);
    }
  }
  if (s) s->Reset();
  if (on_close) on_close();
}

void Conn::Started(h2::StreamPtr s, net::NetAddrPtr local, net::NetAddrPtr remote) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      s->Reset();
      started_->Set(Fail(net::ErrClosed()));
      return;
    }
    stream_ = std::move(s);
    local_ = std::move(local);
    remote_ = std::move(remote);
  }
  started_->Set(Ok());
}

void Conn::Finish(Status s) {
  if (!s) started_->Set(s);  // writes waiting for the stream end with the call's error
  init_->Set(std::move(s));
}

Task<Status> Conn::Init() {
  auto r = co_await init_->Wait();
  if (!r) co_return Fail(r.error());
  co_return *r;
}

Task<Result<h2::StreamPtr>> Conn::WaitStarted() {
  auto r = co_await started_->Wait();
  if (!r) co_return Fail(r.error());
  if (!*r) co_return Fail(r->error());
  std::lock_guard lk(mu_);
  if (closed_ || !stream_) co_return Fail(net::ErrClosed());
  co_return stream_;
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto st = co_await WaitStarted();
  if (!st) co_return Fail(st.error());
  uint8_t head[kHeadroom];
  size_t hn = PutHeader(head, b.size());
  auto w = co_await (*st)->Write(std::span<const uint8_t>(head, hn), b);
  if (!w) {
    // A call that failed says why instead of the closed stream.
    if (auto i = init_->TryGet(); i && !*i) co_return Fail(i->error());
    co_return Fail(w.error());
  }
  co_return b.size();
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  auto w = co_await Write(b.Bytes());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  Status init = co_await Init();
  if (!init) co_return Fail(init.error());
  if (read_err_) co_return Fail(read_err_);
  h2::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    st = stream_;
  }
  if (!st) co_return Fail(net::ErrClosed());
  for (;;) {
    if (in_off_ < in_.size()) {
      std::span<const uint8_t> in(in_.data() + in_off_, in_.size() - in_off_);
      auto n = dec_.Decode(in, b);
      in_off_ = in_.size() - in.size();
      if (!n) {
        read_err_ = n.error();
        (void)Close();
        co_return Fail(read_err_);
      }
      if (*n > 0) co_return *n;
      continue;
    }
    in_off_ = 0;
    Result<size_t> r;
    if (dec_.Remain() > 0) {
      // Payload goes straight into the caller's buffer.
      size_t want = static_cast<size_t>(std::min<uint64_t>(dec_.Remain(), b.size()));
      in_.clear();
      r = co_await st->Read(b.first(want));
      if (r) {
        dec_.Consume(*r);
        co_return *r;
      }
    } else {
      in_.resize(16 * 1024);
      r = co_await st->Read(in_);
      if (r) {
        in_.resize(*r);
        continue;
      }
      in_.clear();
    }
    // The body ended or failed.
    Error e = r.error();
    if (Is(e, net::ErrEOF())) {
      const h2::Headers& tr = st->Trailers();
      const std::string* code = h2::FindHeader(tr, "grpc-status");
      if (code && *code != "0") {
        const std::string* msg = h2::FindHeader(tr, "grpc-message");
        e = Errorf("grpc: call failed: grpc-status %s: %s", *code, msg ? *msg : std::string());
      } else if (Error end = dec_.AtEnd()) {
        e = end;
      }
    }
    read_err_ = e;
    co_return Fail(e);
  }
}

Task<Status> Conn::CloseWrite() {
  auto st = co_await WaitStarted();
  if (!st) co_return Fail(st.error());
  (*st)->CloseWrite();
  co_return Ok();
}

Status Conn::Close() {
  h2::StreamPtr s;
  std::function<void()> on_close;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    s = stream_;
    on_close = std::move(on_close_);
  }
  if (s) s->Reset();
  started_->Set(Fail(net::ErrClosed()));
  init_->Set(Fail(net::ErrClosed()));
  asio::post(ex_, [self = shared_from_this()] { self->deadline_.reset(); });
  if (on_close) on_close();
  return Ok();
}

net::NetAddrPtr Conn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

net::NetAddrPtr Conn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

Status Conn::SetDeadline(net::TimePoint t) {
  std::weak_ptr<Conn> weak = weak_from_this();
  asio::post(ex_, [weak, t] {
    auto self = weak.lock();
    if (!self) return;
    if (t == net::TimePoint{}) {
      self->deadline_.reset();
      return;
    }
    if (!self->deadline_) self->deadline_ = self->clock_->NewTimer(self->ex_);
    self->deadline_->AsyncWait(t, [weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) (void)c->Close();
    });
  });
  return Ok();
}

// Transport

std::shared_ptr<Transport> Transport::New(DialFunc dial,
                                          std::shared_ptr<const component::ca::ClientConfig> tls,
                                          Config cfg, TransportOptions opt) {
  auto t = std::shared_ptr<Transport>(new Transport());
  t->dial_ = std::move(dial);
  t->tls_ = std::move(tls);
  t->path_ = ServiceNameToPath(cfg.service_name.empty() ? "GunService" : cfg.service_name);
  t->cfg_ = std::move(cfg);
  t->opt_ = std::move(opt);
  if (t->cfg_.ping_interval > 0) {
    t->opt_.session.clock = t->opt_.clock;
    t->opt_.session.ping_interval = std::chrono::seconds(t->cfg_.ping_interval);
  }
  auto [ctx, cancel] = context::WithCancel(context::Background());
  t->ctx_ = ctx;
  t->cancel_ = cancel;
  return t;
}

Transport::~Transport() { (void)Close(); }

h2::ClientSessionPtr Transport::CurrentSession() const {
  std::lock_guard lk(mu_);
  return session_;
}

Status Transport::Close() {
  if (closed_.exchange(true)) return Ok();
  if (cancel_) cancel_();
  std::vector<h2::ClientSessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
    session_.reset();
  }
  for (auto& s : all) s->Close(context::Canceled());
  return Ok();
}

Task<Result<net::ConnPtr>> Transport::DialConn(const context::Context& ctx, net::ConnPtr offered) {
  auto [dctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(5));
  struct Cancel {
    context::CancelFunc f;
    ~Cancel() { f(); }
  } release{cancel};
  net::ConnPtr c = std::move(offered);
  if (!c) {
    if (!dial_) co_return Fail(Error::New("gun: no dial function"));
    auto d = co_await dial_(dctx);
    if (!d) co_return Fail(d.error());
    c = std::move(*d);
  }
  if (tls_) {
    auto tc = component::tls::Conn::Client(c, tls_);
    auto finish = net::wrap::SetupContextForConn(dctx, c);
    Status hs = co_await tc->Handshake();
    Error slot = hs ? Error() : hs.error();
    finish(&slot);
    if (slot) {
      (void)c->Close();
      co_return Fail(slot);
    }
    c = tc;
  }
  if (opt_.check_alpn) {
    auto state = component::tls::GetTLSConnectionState(c);
    if (state.handshake_complete && state.negotiated_protocol != "h2") {
      (void)c->Close();
      co_return Fail(Errorf("http2: unexpected ALPN protocol %s, want %s",
                            state.negotiated_protocol, std::string("h2")));
    }
  }
  co_return c;
}

namespace {

// Starts a session on the executor of conn (co_spawned there).
Task<Result<h2::ClientSessionPtr>> StartSession(net::ConnPtr conn, h2::SessionOptions opt) {
  co_return h2::ClientSession::Start(std::move(conn), std::move(opt));
}

}  // namespace

Task<Result<h2::ClientSessionPtr>> Transport::Session(const context::Context& ctx,
                                                      net::ConnPtr offered) {
  struct CloseOffered {
    net::ConnPtr c;
    ~CloseOffered() {
      if (c) (void)c->Close();
    }
  } spare{offered};
  auto g = co_await dial_mu_->Lock();
  if (!g) co_return Fail(g.error());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(context::Canceled());
    if (session_ && session_->Usable()) co_return session_;
  }
  spare.c.reset();
  auto c = co_await DialConn(ctx, std::move(offered));
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  net::Executor cex = conn->GetExecutor();
  auto s = co_await runtime::AwaitOn(cex, StartSession(conn, opt_.session));
  if (!s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    (*s)->Close(context::Canceled());
    co_return Fail(context::Canceled());
  }
  std::erase_if(sessions_, [](const h2::ClientSessionPtr& x) { return !x->Usable(); });
  session_ = *s;
  sessions_.push_back(*s);
  co_return *s;
}

Task<Result<net::ConnPtr>> Transport::Dial(const context::Context&, net::ConnPtr offered) {
  auto ex = co_await asio::this_coro::executor;
  clock::ClockPtr clk = opt_.clock ? opt_.clock : ctx_.Clock();
  auto conn = std::make_shared<Conn>(ex, clk);
  count_.fetch_add(1);
  std::weak_ptr<Transport> weak = weak_from_this();
  conn->SetOnClose([weak] {
    if (auto t = weak.lock()) t->count_.fetch_sub(1);
  });
  h2::Headers req = {{":method", "POST"},
                     {":scheme", "https"},
                     {":authority", cfg_.host},
                     {":path", path_},
                     {"content-type", "application/grpc"},
                     {"user-agent", cfg_.user_agent.empty() ? std::string(kDefaultUserAgent)
                                                            : cfg_.user_agent},
                     {"te", "trailers"}};
  auto self = shared_from_this();
  runtime::Spawn(
      ex,
      [self, conn, offered, req = std::move(req)]() -> Task<void> {
        auto s = co_await self->Session(self->ctx_, offered);
        if (!s) {
          conn->Finish(Fail(s.error()));
          co_return;
        }
        auto st = co_await (*s)->OpenAsync(req, true);
        if (!st) {
          conn->Finish(Fail(st.error()));
          co_return;
        }
        h2::StreamPtr stream = *st;
        conn->Started(stream, (*s)->Conn()->LocalAddr(), (*s)->Conn()->RemoteAddr());
        auto r = co_await stream->AwaitResponse();
        if (!r) {
          conn->Finish(Fail(r.error()));
          co_return;
        }
        conn->Finish(CheckResponse(*r));
      },
      "gun call");
  co_return net::ConnPtr(conn);
}

Status CheckResponse(const h2::Response& r) {
  if (r.status != 200) return Fail(Errorf("grpc: unexpected HTTP status %d", r.status));
  const std::string* ct = h2::FindHeader(r.headers, "content-type");
  if (!ct || ct->rfind("application/grpc", 0) != 0) {
    return Fail(Errorf("grpc: unexpected content-type %q", ct ? *ct : std::string()));
  }
  // A call refused at once answers with its status in the head (a trailers-only response).
  if (const std::string* code = h2::FindHeader(r.headers, "grpc-status"); code && *code != "0") {
    const std::string* msg = h2::FindHeader(r.headers, "grpc-message");
    return Fail(Errorf("grpc: call failed: grpc-status %s: %s", *code, msg ? *msg : std::string()));
  }
  return Ok();
}

// Client

Client::Client(Maker maker, int64_t max_connections, int64_t min_streams, int64_t max_streams)
    : maker_(std::move(maker)),
      max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

Client::~Client() { (void)Close(); }

TransportPtr Client::GetTransport() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  for (const auto& t : transports_) {
    if (!best || t->Count() < best->Count()) best = t;
  }
  auto make = [&] {
    TransportPtr t = maker_();
    transports_.push_back(t);
    return t;
  };
  if (!best) return make();
  int64_t count = best->Count();
  if (count == 0) return best;
  if (max_connections_ > 0) {
    if (static_cast<int64_t>(transports_.size()) >= max_connections_ || count < min_streams_) {
      return best;
    }
    return make();
  }
  if (max_streams_ > 0 && count < max_streams_) return best;
  return make();
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

Task<Result<net::ConnPtr>> Client::Dial(const context::Context& ctx, net::ConnPtr offered) {
  TransportPtr t = GetTransport();
  co_return co_await t->Dial(ctx, std::move(offered));
}

Status Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(transports_);
  }
  std::vector<Error> errs;
  for (auto& t : all) {
    Status s = t->Close();
    if (!s) errs.push_back(s.error());
  }
  if (Error e = Error::Join(std::move(errs))) return Fail(e);
  return Ok();
}

}  // namespace orvane::transport::gun
