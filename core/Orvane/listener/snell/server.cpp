#include "listener/snell/server.h"

#include <algorithm>
#include <cstring>

#include "common/async/async.h"
#include "common/jsonw/jsonw.h"
#include "common/net/wrap/relay.h"
#include "common/strings/strings.h"
#include "constant/inbound_type.h"
#include "listener/camouflage/camouflage.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/snell/udp.h"
#include "common/netip/socks_addr.h"

namespace orvane::listener::snell {

namespace inbound = adapter::inbound;
namespace sn = transport::snell;
using net::Task;

std::string SnellServer::String() const {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("Listen").String(listen);
  w.Key("Psk").String(psk);
  w.Key("Version").Int(version);
  w.Key("UDP").Bool(udp);
  w.Key("ObfsMode").String(obfs_mode);
  w.Key("ObfsHost").String(obfs_host);
  w.Key("shadow-tls");
  shadow_tls.WriteJSON(w);
  w.Key("res-tls");
  res_tls.WriteJSON(w);
  w.Key("jls-config");
  jls_config.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

namespace {

constexpr uint8_t kRemoteEOFCode = 101;
constexpr std::string_view kRemoteEOF = "Remote EOF";

// The request header's reader: 4096 bytes read ahead from the framed stream, handed on with the
// request so that payload read together with the header is not lost. The buffer goes with them
// and is made again for the next request's header.
struct HeaderReader {
  static constexpr size_t kSize = 4096;
  std::vector<uint8_t> buf;
  size_t r = 0, w = 0;

  Task<Status> Full(net::Conn& c, std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      if (buf.empty()) buf.resize(kSize);
      if (r == w) {
        auto n = co_await c.Read(buf);
        if (!n) co_return Fail(n.error());
        r = 0;
        w = *n;
      }
      const size_t k = std::min(out.size() - got, w - r);
      std::memcpy(out.data() + got, buf.data() + r, k);
      r += k;
      got += k;
    }
    co_return Ok();
  }
  Task<Result<uint8_t>> Byte(net::Conn& c) {
    uint8_t b = 0;
    if (auto st = co_await Full(c, std::span<uint8_t>(&b, 1)); !st) co_return Fail(st.error());
    co_return b;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(buf.begin() + long(r), buf.begin() + long(w));
    std::vector<uint8_t>().swap(buf);
    r = w = 0;
    return out;
  }
};

// One connect request as the tunnel sees it: the reply byte rides in front of the first answer
// bytes; the end of the answer is the end signal (reuse) or the end of the stream. Once the bytes
// read with the header are delivered a relay may wait for the carrier's without a buffer
// (ReadWaiter).
class RequestConn final : public net::ForwardingConn,
                          public net::wrap::WriteCloser,
                          public net::ReadWaiter {
 public:
  RequestConn(sn::SnellPtr carrier, std::vector<uint8_t> rest, bool reuse)
      : ForwardingConn(carrier), carrier_(std::move(carrier)), rest_(std::move(rest)),
        reuse_(reuse) {}

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return 0;
    if (at_ < rest_.size()) {
      const size_t n = std::min(b.size(), rest_.size() - at_);
      std::memcpy(b.data(), rest_.data() + at_, n);
      at_ += n;
      if (at_ == rest_.size()) {
        std::vector<uint8_t>().swap(rest_);
        at_ = 0;
      }
      co_return n;
    }
    if (client_ended_) co_return Fail(net::ErrEOF());
    reading_ = true;
    auto r = co_await carrier_->Read(b);
    reading_ = false;
    if (!r && Is(r.error(), sn::ErrZeroChunk())) {
      client_ended_ = true;
      co_return Fail(net::ErrEOF());
    }
    co_return r;
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (finished_) co_return Fail(net::ErrClosed());
    if (reply_written_) co_return co_await carrier_->Write(b);
    std::vector<uint8_t> first(1 + b.size());
    first[0] = sn::kReplyTunnel;
    std::memcpy(first.data() + 1, b.data(), b.size());
    auto w = co_await carrier_->Write(first);
    if (!w) co_return Fail(w.error());
    reply_written_ = true;
    co_return b.size();
  }

  Task<void> WaitReadable() override {
    if (at_ < rest_.size() || client_ended_) co_return;
    // A wait stands for the read that follows it: a close meanwhile ends the carrier as it would
    // end that read.
    if (auto* lower = sn::LowerWaiter(carrier_)) {
      reading_ = true;
      co_await lower->WaitReadable();
      reading_ = false;
    }
  }

  // The end of the answer: what Close owes, at once.
  Task<Status> CloseWrite() override { return Finish(); }

  // What cannot wait for the request's end is done here: a stream that is not kept is closed,
  // and so is one whose client is still being read (it cannot serve another request). The end
  // signal or the error reply follows in Finish, which the request's task runs.
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    if (reading_ || (reply_written_ && !reuse_)) {
      broken_ = reading_;
      return carrier_->Close();
    }
    return Ok();
  }

  // Runs once: the end signal after an answer on a kept stream, the error reply when no answer
  // went out, and the stream's close when it is not kept.
  Task<Status> Finish() {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    if (finished_) co_return finish_status_;
    finished_ = true;
    Status st = Ok();
    if (broken_) {
      st = Fail(net::ErrClosed());
    } else if (reply_written_) {
      if (reuse_) {
        auto w = co_await carrier_->Write({});
        if (!w) st = Fail(w.error());
      } else {
        st = carrier_->Close();
      }
    } else {
      st = co_await sn::WriteCommandError(*carrier_, kRemoteEOFCode, kRemoteEOF);
      if (!reuse_) {
        auto c = carrier_->Close();
        if (st && !c) st = c;
      }
    }
    finish_status_ = st;
    co_return st;
  }

  // Whether the carrier can take the next request.
  bool Reusable() const { return reuse_ && !broken_ && finish_status_.has_value(); }
  // Whether the client's end signal for this request was read.
  bool ClientEnded() const { return client_ended_; }

 private:
  sn::SnellPtr carrier_;
  std::vector<uint8_t> rest_;
  size_t at_ = 0;
  bool reuse_;
  bool reply_written_ = false;
  bool finished_ = false;
  bool reading_ = false;
  bool client_ended_ = false;
  bool broken_ = false;
  Status finish_status_ = Ok();
  std::atomic<bool> closed_{false};
  async::Mutex mu_;
};

// The datagrams of one UDP request, as the session handler reads and answers them.
class RequestPacketConn final : public net::PacketConn {
 public:
  explicit RequestPacketConn(sn::SnellPtr carrier) : carrier_(std::move(carrier)) {}
  net::Executor GetExecutor() const override { return carrier_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto n = co_await carrier_->Read(buf_);
    if (!n) {
      if (Is(n.error(), sn::ErrZeroChunk())) co_return Fail(net::ErrEOF());
      co_return Fail(n.error());
    }
    auto req = sn::ParseUDPRequest(std::span<const uint8_t>(buf_).first(*n));
    if (!req) co_return Fail(req.error());
    const size_t k = std::min(b.size(), req->payload.size());
    std::memcpy(b.data(), req->payload.data(), k);
    net::NetAddrPtr from = req->ip ? netip::UDPAddrFrom(netip::AddrPortFrom(*req->ip, req->port))
                                   : netip::HostNetAddr(req->host, req->port);
    co_return net::ReadFromResult{k, std::move(from)};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    auto g = co_await wmu_.Lock();
    if (!g) co_return Fail(g.error());
    auto ap = addr.GetAddrPort();
    if (!ap) co_return Fail("snell UDP response address invalid");
    co_return co_await sn::WritePacketResponse(
        *carrier_, netip::UDPAddrFrom(netip::AddrPortFrom(ap->addr().Unmap(), ap->port())), b);
  }
  Status Close() override { return carrier_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return carrier_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return carrier_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return carrier_->SetWriteDeadline(t); }

 private:
  sn::SnellPtr carrier_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(sn::kMaxPayload);
  async::Mutex wmu_;
};

netip::SocksAddr TargetOf(const std::string& host, uint16_t port) {
  return netip::SocksAddr::From(netip::Destination::FromHost(host, port));
}

// One request; true when the stream should serve another. pending_end: the client's end signal
// of the previous request was not read yet (nobody read its upload), so it may come first.
Task<Result<bool>> HandleRequest(const sn::SnellPtr& carrier, const Settings& s,
                                 const bridge::ListenerHandlerPtr& handler,
                                 const Additions& additions, const net::NetAddrPtr& source,
                                 bool& pending_end, const std::function<void()>& header_read) {
  HeaderReader in;
  auto version = co_await in.Byte(*carrier);
  if (!version && pending_end && Is(version.error(), sn::ErrZeroChunk())) {
    version = co_await in.Byte(*carrier);
  }
  pending_end = false;
  if (!version) co_return Fail(version.error());
  if (*version != sn::kVersion) {
    co_return Fail(Errorf("snell invalid protocol version: %d", int(*version)));
  }
  auto cmd = co_await in.Byte(*carrier);
  if (!cmd) co_return Fail(cmd.error());
  if (*cmd == sn::kCommandPing) {
    header_read();
    const uint8_t pong = sn::kReplyPong;
    (void)co_await carrier->Write(std::span<const uint8_t>(&pong, 1));
    co_return false;
  }
  auto id_len = co_await in.Byte(*carrier);
  if (!id_len) co_return Fail(id_len.error());
  std::string client_id(*id_len, '\0');
  if (*id_len > 0) {
    auto st = co_await in.Full(
        *carrier, std::span<uint8_t>(reinterpret_cast<uint8_t*>(client_id.data()), *id_len));
    if (!st) co_return Fail(st.error());
  }
  bridge::ConnContext ctx{.additions = additions};
  if (!client_id.empty()) ctx.user = client_id;
  if (*cmd == sn::kCommandConnect || *cmd == sn::kCommandConnectV2) {
    const bool reuse = *cmd == sn::kCommandConnectV2;
    auto h = co_await in.Byte(*carrier);
    if (!h) co_return Fail(h.error());
    if (*h == 0) co_return Fail("snell connect host is empty");
    std::string host(*h, '\0');
    uint8_t port[2];
    if (auto st = co_await in.Full(
            *carrier, std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), host.size()));
        !st) {
      co_return Fail(st.error());
    }
    if (auto st = co_await in.Full(*carrier, port); !st) co_return Fail(st.error());
    header_read();
    auto req = std::make_shared<RequestConn>(carrier, in.Rest(), reuse);
    bridge::ConnMetadata m{.protocol = "snell",
                           .source = source,
                           .destination = TargetOf(host, uint16_t(port[0] << 8 | port[1]))};
    auto st = co_await handler->NewConnection(ctx, req, m);
    if (!st) handler->NewError(st.error());
    (void)req->Close();
    auto fin = co_await req->Finish();
    pending_end = !req->ClientEnded();
    co_return fin && req->Reusable();
  }
  if (*cmd == sn::kCommandUDP) {
    if (!s.udp) co_return Fail("snell UDP is disabled");
    header_read();
    const uint8_t ready = sn::kReplyTunnel;
    if (auto w = co_await carrier->Write(std::span<const uint8_t>(&ready, 1)); !w) {
      co_return Fail(w.error());
    }
    bridge::ConnMetadata m{.protocol = "snell", .source = source};
    auto st = co_await handler->NewPacketConnection(
        ctx, std::make_shared<RequestPacketConn>(carrier), m);
    if (!st) co_return Fail(st.error());
    co_return false;
  }
  co_return Fail(Errorf("snell unknown command: %d", int(*cmd)));
}

std::vector<std::string> SplitTrimmed(std::string_view listen) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= listen.size()) {
    size_t comma = listen.find(',', at);
    if (comma == std::string_view::npos) comma = listen.size();
    std::string_view part = listen.substr(at, comma - at);
    part = strings::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
    at = comma + 1;
  }
  return out;
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Settings> s,
                      bridge::ListenerHandlerPtr handler, Additions additions) {
  net::ConnPtr c = conn;
  if (s->obfs_mode == "tls") {
    c = std::make_shared<transport::simpleobfs::TLSObfsServer>(c);
  } else if (s->obfs_mode == "http") {
    c = std::make_shared<transport::simpleobfs::HTTPObfsServer>(c);
  } else if (!s->obfs_mode.empty()) {
    (void)conn->Close();
    co_return;
  }
  // The first request header has a deadline; the relay and later requests do not.
  (void)conn->SetReadDeadline(s->clock->Now() + kHandshakeTimeout);
  bool bounded = true;
  const std::function<void()> header_read = [&bounded, conn] {
    if (bounded) (void)conn->SetReadDeadline({});
    bounded = false;
  };
  auto carrier = sn::ServerStreamConn(c, s->psk, s->version, s->clock);
  const auto source = conn->RemoteAddr();
  bool pending_end = false;
  for (;;) {
    auto more =
        co_await HandleRequest(carrier, *s, handler, additions, source, pending_end, header_read);
    if (!more || !*more) break;
  }
  (void)carrier->Close();
}

namespace {

// The camouflage handshake, when there is one, comes first: a prober is relayed to the site the
// layer poses as (or its handshake server) and never reaches the Snell framing; the user the
// layer proved, when it names one, names the connection's inbound user.
Task<void> CamouflageFirst(net::ConnPtr conn, camouflage::Layer cam, std::shared_ptr<const Settings> st,
                           bridge::ListenerHandlerPtr h) {
  Additions adds;
  conn = co_await camouflage::Handshake(std::move(conn), cam, adds, kCamouflageHandshakeTimeout);
  if (!conn) co_return;
  co_await HandleConn(std::move(conn), std::move(st), std::move(h), std::move(adds));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const Env& env, const inbound::ListenConfig& lc,
                                                SnellServer cfg, constant::TunnelPtr tunnel,
                                                Additions additions) {
  if (cfg.version == 0) cfg.version = 4;
  if (cfg.version < 1 || cfg.version > 5) {
    return Fail(Errorf("snell inbound version %d is not supported", cfg.version));
  }
  if (cfg.psk.empty()) return Fail("snell inbound requires psk");
  if (!cfg.obfs_mode.empty() && cfg.obfs_mode != "tls" && cfg.obfs_mode != "http") {
    return Fail(Errorf("snell inbound obfs mode error: %s", cfg.obfs_mode));
  }
  const auto layers = camouflage::SecurityLayers(cfg);
  if (auto st = stream::OneSecurityLayer(layers); !st) return Fail(st.error());
  auto built = camouflage::ForServer(cfg, layers, tunnel, env.clock);
  if (!built) return Fail(built.error());
  camouflage::Layer cam = std::move(*built);
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SNELL"), inbound::WithSpecialRules("")};
  }
  auto handler = bridge::ListenerHandler::New(
      {.tunnel = tunnel, .type = constant::Type::kSnell, .additions = additions});
  if (!handler) return Fail(handler.error());
  auto settings = std::make_shared<Settings>();
  settings->psk.assign(cfg.psk.begin(), cfg.psk.end());
  settings->version = cfg.version;
  settings->udp = cfg.udp;
  settings->obfs_mode = cfg.obfs_mode;
  settings->clock = clock::Require(env.clock, "snell inbound");

  auto l = std::shared_ptr<Listener>(new Listener());
  l->config_ = cfg;
  const AuthServer acfg{.enable = true, .auth_store = auth::NilAuthStore()};
  auto h = *handler;
  std::shared_ptr<const Settings> st = settings;
  auto opened =
      stream::OpenAll(env, lc, acfg, SplitTrimmed(cfg.listen), tunnel, additions, "DEFAULT-SNELL",
                      [st, h, cam](net::ConnPtr conn, constant::TunnelPtr, auth::AuthStorePtr,
                                   const Additions&) -> Task<void> {
                        return CamouflageFirst(std::move(conn), cam, st, h);
                      });
  if (!opened) return Fail(opened.error());
  l->listeners_ = std::move(*opened);
  return l;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::NetAddrPtr> Listener::AddrList() const { return stream::AddrsOf(listeners_); }

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  return stream::CloseAll(listeners_);
}

}  // namespace orvane::listener::snell
