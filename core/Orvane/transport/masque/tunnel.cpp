/*
 * Carries IP packets through a proxy over HTTP/3 or HTTP/2, and opens single CONNECT streams to an
 * address. ConnectTunnel and ConnectTunnelH2 check the URI, send the CONNECT request and wrap the
 * accepted stream in H3IpConn or H2IpConn, whose ReadPacket and WritePacket apply the rules of
 * packet.h. Over HTTP/3, packets travel as datagrams while a separate loop reads capsules; over
 * HTTP/2 both share one byte stream, so capsules are taken in by whoever reads packets. Address
 * and route capsules fill lists guarded by mu_. L4Client caches one HTTP/3 connection and opens a
 * stream on it per dial.
 */
#include "transport/masque/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.h"
#include "component/tls/tls.h"
#include "log/log.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::masque {

namespace asio = boost::asio;
namespace qw = quic::wire;

namespace {

// QUIC reports a TLS alert as transport error 0x100 plus the alert number (RFC 9001). Alert 49 is
// access_denied, which gives 0x131.
constexpr uint64_t kCryptoAccessDenied = 0x100 + 49;

// The text of a QUIC connection's end, as the error of a dial that met it.
Error CloseError(const std::optional<quic::CloseReason>& r) {
  if (!r) return Error::New("quic: connection closed");
  const char* side = r->remote ? "remote" : "local";
  std::string text;
  // Application codes are a number space of their own, so this test comes first: application code
  // 0x131 is no TLS alert, while transport code 0x131 from the peer reads "CRYPTO_ERROR 0x131
  // (remote)".
  if (r->application) {
    text = Errorf("Application error 0x%x (%s)", r->code, side).Text();
  } else if (r->code >= 0x100 && r->code < 0x200) {
    text = Errorf("CRYPTO_ERROR 0x%x (%s)", r->code, side).Text();
  } else {
    text = Errorf("transport error 0x%x (%s)", r->code, side).Text();
  }
  if (!r->reason.empty()) text += ": " + r->reason;
  return Error::New(text);
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace

std::string StatusText(int status) {
  const std::string_view r = ReasonPhrase(status);
  // A status without a phrase is printed as the bare number, with no trailing space: 403 gives
  // "403 Forbidden", 599 gives "599".
  return std::to_string(status) + (r.empty() ? "" : " " + std::string(r));
}

namespace {

// Shared by both tunnel kinds. A capsule replaces the whole earlier list instead of adding to it,
// and one that does not parse leaves the earlier list in place without ending the tunnel. Other
// capsule types are ignored.
void KeepCapsule(uint64_t type, std::span<const uint8_t> value, std::mutex& mu,
                 std::vector<AssignedAddress>& assigned, std::vector<IpRange>& routes) {
  if (type == kCapsuleAddressAssign) {
    auto a = ParseAddressAssign(value);
    if (!a) {
      log::Debugln("connect-ip: ignoring address assignment: %s", a.error().Text());
      return;
    }
    // Parsing is done by now, so the lock covers just the move and getters on other threads wait
    // briefly.
    std::lock_guard lk(mu);
    assigned = std::move(*a);
  } else if (type == kCapsuleRouteAdvertisement) {
    auto r = ParseRouteAdvertisement(value);
    if (!r) {
      log::Debugln("connect-ip: ignoring route advertisement: %s", r.error().Text());
      return;
    }
    std::lock_guard lk(mu);
    routes = std::move(*r);
  }
}

}  // namespace

bool IsTunnelClosed(const Error& err) {
  return Is(err, net::ErrClosed()) || Is(err, net::ErrClosedPipe());
}

// True just for a transport close sent by the peer with the access_denied alert. An application
// close with the same number, or a close made on this side, does not count as a refused login.
bool IsAccessDenied(const std::optional<quic::CloseReason>& r) {
  return r && !r->application && r->remote && r->code == kCryptoAccessDenied;
}

// H3IpConn

H3IpConn::H3IpConn(http3::RequestStreamPtr stream) : stream_(std::move(stream)) {}

// Close acts once, so the destructor may follow an explicit Close or the one at the end of
// ReadCapsules.
H3IpConn::~H3IpConn() { (void)Close(); }

// Must be called after the object is owned by a shared_ptr, since shared_from_this needs an owner;
// that is why the constructor does not start the loop. The spawned coroutine holds self, so the
// object lives at least until the loop ends, even when other owners have let go.
void H3IpConn::Start() {
  auto self = shared_from_this();
  runtime::Spawn(stream_->GetExecutor(), [self]() -> Task<void> { co_await self->ReadCapsules(); },
                 "connect-ip capsules");
}

Task<void> H3IpConn::ReadCapsules() {
  for (;;) {
    auto c = co_await stream_->ReadCapsule();
    // A failed read ends the loop and closes the tunnel, unlike a capsule whose content is
    // malformed, which KeepCapsule logs and skips.
    if (!c) break;
    KeepCapsule(c->type, c->value, mu_, assigned_, routes_);
  }
  // The request stream ended: so did the tunnel.
  (void)Close();
}

Status H3IpConn::Close() {
  // The flag is set before the stream is cancelled, so a read or write that fails because of the
  // cancel already finds closed_ true and reports the tunnel as closed. Later calls return at
  // once.
  if (closed_.exchange(true)) return Ok();
  stream_->Cancel(http3::kNoError);
  return Ok();
}

// Returns the next valid IP packet. Datagrams that fail a check are skipped and the loop waits for
// another, so one bad packet does not end the tunnel.
Task<Result<Bytes>> H3IpConn::ReadPacket() {
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    auto d = co_await stream_->ReceiveDatagram();
    // Whatever the cause, a failed receive becomes ErrClosed, which IsTunnelClosed recognises; the
    // underlying error is not passed on.
    if (!d) {
      (void)Close();
      co_return Fail(net::ErrClosed());
    }
    // The context ID is a varint of variable length, so the packet starts where the reader stands
    // after it, not at a fixed offset. A datagram with no readable varint is dropped as well.
    qw::Reader r(*d);
    auto ctx_id = r.Varint();
    if (!ctx_id || *ctx_id != kContextIdPacket) continue;  // not an IP packet: dropped
    auto rest = r.Rest();
    if (auto s = CheckIncomingPacket(rest); !s) {
      log::Debugln("dropping proxied packet: %s", s.error().Text());
      continue;
    }
    co_return Bytes(rest.begin(), rest.end());
  }
}

// An empty result means the packet was sent or dropped; a non-empty one is an ICMP answer that the
// caller should hand back to the packet's sender. Errors are kept for failures of the tunnel or
// the send.
Task<Result<Bytes>> H3IpConn::WritePacket(std::span<const uint8_t> packet) {
  if (closed_) co_return Fail(net::ErrClosed());
  Bytes d;
  d.reserve(packet.size() + 1);
  // Zero as a varint takes a single byte, hence the extra byte reserved above: a 1200-byte packet
  // becomes a 1201-byte datagram.
  d.push_back(0);  // context ID 0
  d.insert(d.end(), packet.begin(), packet.end());
  // The TTL or hop limit is lowered in the copy, past the context ID. The caller's packet stays as
  // it was, so the ICMP answer below quotes what the sender really sent.
  if (auto s = ComposeDatagram(std::span(d).subspan(1)); !s) {
    log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(), s.error().Text());
    co_return Bytes{};
  }
  if (auto s = stream_->SendDatagram(d); !s) {
    // Another task may have closed the tunnel during the call; that is reported as a closed tunnel
    // and not as a send error.
    if (closed_) co_return Fail(net::ErrClosed());
    if (Is(s.error(), quic::ErrDatagramTooLarge())) {
      // Too long for one datagram now: the sender learns the size that fits (the context ID
      // takes one byte of the datagram).
      const size_t room = stream_->MaxDatagramPayload();
      // With room for 1200 bytes the reported MTU is 1199. The test keeps the unsigned subtraction
      // from wrapping when room is 0.
      co_return ComposeIcmpTooBig(packet, room > 1 ? room - 1 : 0);
    }
    co_return Fail(s.error());
  }
  co_return Bytes{};
}

std::vector<AssignedAddress> H3IpConn::AssignedAddresses() const {
  // The list is copied under the lock, so the caller holds a snapshot that a later capsule does
  // not change.
  std::lock_guard lk(mu_);
  return assigned_;
}

std::vector<IpRange> H3IpConn::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

Task<Status> H3IpConn::AdvertiseRoute(const std::vector<IpRange>& ranges) {
  // The encoded bytes live in this coroutine's frame, so they stay valid while the write is
  // suspended.
  const Bytes value = EncodeRouteAdvertisement(ranges);
  co_return co_await stream_->WriteCapsule(kCapsuleRouteAdvertisement, value);
}

// DialEx and ConnectTunnel

Task<Result<DialExResult>> DialEx(const context::Context& ctx, const http3::ConnectionPtr& conn,
                                  const std::string& uri_template, std::string_view protocol,
                                  const http3::Fields& headers, bool ignore_extended_connect) {
  // Templates with variables are refused before parsing, so braces never reach ParseUrl as part of
  // a host or path.
  if (auto s = CheckUriTemplate(uri_template); !s) co_return Fail(s.error());
  auto url = ParseUrl(uri_template);
  if (!url) co_return Fail(url.error());
  // The request has to wait for the peer's SETTINGS, because they decide whether datagrams and,
  // unless the caller waives it, extended CONNECT may be used.
  auto settings = co_await context::Run(ctx, conn->PeerSettings());
  if (!settings) {
    // A cancelled or expired context is reported first; otherwise the reason the QUIC connection
    // closed explains the missing settings.
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(CloseError(conn->Quic()->Closed()));
  }
  if (!ignore_extended_connect && settings->Get(http3::kSettingEnableConnectProtocol) != 1) {
    co_return Fail("connect-ip: server didn't enable Extended CONNECT");
  }
  // Both conditions are needed: the peer must announce HTTP datagrams and the connection itself
  // must have them enabled.
  if (settings->Get(http3::kSettingH3Datagram) != 1 || !conn->DatagramsEnabled()) {
    co_return Fail("connect-ip: server didn't enable datagrams");
  }
  http3::Request req;
  req.method = "CONNECT";
  req.protocol = std::string(protocol);
  req.scheme = url->scheme;
  req.authority = url->port.empty() ? url->host : url->host + ":" + url->port;
  req.path = url->path;
  req.headers.push_back({"capsule-protocol", "?1"});
  for (const auto& h : headers) {
    // An empty user-agent from the caller is a marker to leave the field out, not a value to send.
    // Other empty headers are passed through.
    if (h.value.empty() && h.name == "user-agent") continue;  // no User-Agent at all
    req.headers.push_back(h);
  }
  auto rs = co_await context::Run(ctx, conn->OpenRequestStream(req));
  if (!rs) {
    if (auto e = ctx.Err()) co_return Fail(Errorf("connect-ip: failed to open request stream: %w", e));
    co_return Fail(Errorf("connect-ip: failed to open request stream: %w", rs.error()));
  }
  auto sent = co_await context::Run(ctx, (*rs)->WriteHeaders(http3::RequestFields(req)));
  if (!sent) {
    (*rs)->Cancel(http3::kRequestCancelled);
    if (auto e = ctx.Err()) co_return Fail(Errorf("connect-ip: failed to send request: %w", e));
    co_return Fail(Errorf("connect-ip: failed to send request: %w", sent.error()));
  }
  auto head = co_await context::Run(ctx, (*rs)->ReadHeaders());
  // Folds a failed read and an unparsable response into one result, so both are cancelled and
  // reported alike.
  Result<http3::Response> resp = head ? http3::ParseResponse(*head) : Result<http3::Response>(Fail(head.error()));
  if (!resp) {
    (*rs)->Cancel(http3::kRequestCancelled);
    co_return Fail(Errorf("connect-ip: failed to read response: %w", resp.error()));
  }
  // Any 2xx counts as success at this level; ConnectTunnel reads the returned response and insists
  // on 200.
  if (resp->status < 200 || resp->status > 299) {
    (*rs)->Cancel(http3::kRequestCancelled);
    co_return Fail(Errorf("connect-ip: server responded with %d", resp->status));
  }
  // Start comes after make_shared because it takes a shared_ptr to itself.
  auto ip = std::make_shared<H3IpConn>(*rs);
  ip->Start();
  co_return DialExResult{ip, std::move(*resp)};
}

Task<Result<H3Tunnel>> ConnectTunnel(const context::Context& ctx, quic::ConnectionPtr conn,
                                     const std::string& uri) {
  http3::Options o;
  o.datagrams = true;
  // Goes with the final true passed to DialEx below: neither the connection nor the dial insists
  // that the server announce extended CONNECT.
  o.require_connect_protocol = false;
  o.extra_settings[kSettingServiceTunnel] = 1;
  // No dynamic table: the fields go out literally.
  o.qpack_max_table_capacity = 0;
  o.qpack_blocked_streams = 0;
  o.qpack_encoder_capacity = 0;
  auto h3 = http3::Connection::Client(conn, o);
  const http3::Fields headers = {{"user-agent", ""}};
  auto d = co_await DialEx(ctx, h3, uri, kConnectIpProtocol, headers, true);
  if (!d) {
    // The close reason is read before h3->Close(), so that it tells why the dial failed and not
    // that this side closed afterwards.
    const bool denied = IsAccessDenied(conn->Closed());
    (void)h3->Close();
    if (denied) co_return Fail(std::string(kLoginFailed));
    co_return Fail(Errorf("failed to dial connect-ip: %v", d.error()));
  }
  // The routes go out before the status is compared with 200, so a 204 response still gets the
  // advertisement and is then closed with "204 No Content" in the error.
  if (auto s = co_await d->conn->AdvertiseRoute(FullRoutes()); !s) {
    (void)d->conn->Close();
    (void)h3->Close();
    co_return Fail(s.error());
  }
  if (d->response.status != 200) {
    (void)d->conn->Close();
    (void)h3->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", StatusText(d->response.status)));
  }
  co_return H3Tunnel{h3, d->conn};
}

// HTTP/2

Task<Status> H2DatagramStream::SendDatagram(std::span<const uint8_t> value) {
  Bytes head;
  qw::Writer w(head);
  w.Varint(kCapsuleDatagram);
  w.Varint(value.size());
  // Held until the write completes, since it can suspend; without it, two senders could interleave
  // their bytes and break the capsule framing for the rest of the stream.
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  auto n = co_await stream_->Write(head, value);
  if (!n) co_return Fail(Errorf("connect-ip: failed to send datagram capsule: %w", n.error()));
  co_return Ok();
}

Task<Result<Bytes>> H2DatagramStream::ReceiveDatagram() {
  // One reader at a time: the parser holds partial capsules between calls, and bytes fed to it by
  // two readers could arrive out of order.
  auto g = co_await read_mu_.Lock();
  if (!g) co_return Fail(g.error());
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    // Buffered capsules are drained before the stream is read again, because one read may bring
    // several. An empty result means more bytes are needed.
    auto c = parser_.Next();
    if (!c) co_return Fail(c.error());
    if (*c) {
      if ((*c)->type == kCapsuleDatagram) co_return std::move((*c)->value);
      // Runs within the read loop with read_mu_ held, so addresses and routes are updated just
      // while some caller is waiting for a packet.
      if (on_capsule) on_capsule((*c)->type, (*c)->value);
      continue;
    }
    auto n = co_await stream_->Read(buf);
    if (!n) co_return Fail(n.error());
    parser_.Feed(std::span<const uint8_t>(buf).first(*n));
  }
}

Status H2DatagramStream::Close() {
  stream_->CloseWrite();
  stream_->Reset();
  return Ok();
}

H2IpConn::H2IpConn(h2::StreamPtr stream) : str_(std::move(stream)) {
  // The callback captures a plain this because str_ is a member of the object; a shared_ptr to
  // itself stored here would keep the object alive for ever.
  str_.on_capsule = [this](uint64_t type, std::span<const uint8_t> value) {
    KeepCapsule(type, value, mu_, assigned_, routes_);
  };
}

Status H2IpConn::Close() {
  {
    std::lock_guard lk(mu_);
    // Recorded before the stream is reset, so reads and writes that fail from the reset report
    // ErrClosed. An earlier value is kept.
    if (!close_err_) close_err_ = net::ErrClosed();
  }
  return str_.Close();
}

Task<Result<Bytes>> H2IpConn::ReadPacket() {
  for (;;) {
    auto d = co_await str_.ReceiveDatagram();
    if (!d) {
      Error closed;
      {
        std::lock_guard lk(mu_);
        // Copied before Close() below fills it in. A stream that broke by itself thus reports its
        // own error on this read, while one closed on this side reports ErrClosed; reads after
        // that report ErrClosed in both cases.
        closed = close_err_;
      }
      (void)Close();
      co_return Fail(closed ? closed : d.error());
    }
    if (auto s = CheckIncomingPacket(*d); !s) {
      log::Debugln("dropping proxied packet: %s", s.error().Text());
      continue;
    }
    co_return std::move(*d);
  }
}

// Works on a copy, leaving the caller's packet unchanged. The result is empty on success and on a
// drop: a byte stream has no datagram size limit, so no ICMP answer arises here. A failed send
// does not close the tunnel.
Task<Result<Bytes>> H2IpConn::WritePacket(std::span<const uint8_t> packet) {
  Bytes p(packet.begin(), packet.end());
  if (auto s = ComposeDatagram(p); !s) {
    log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(), s.error().Text());
    co_return Bytes{};
  }
  if (auto s = co_await str_.SendDatagram(p); !s) {
    std::lock_guard lk(mu_);
    if (close_err_) co_return Fail(close_err_);
    co_return Fail(s.error());
  }
  co_return Bytes{};
}

std::vector<AssignedAddress> H2IpConn::AssignedAddresses() const {
  std::lock_guard lk(mu_);
  return assigned_;
}

std::vector<IpRange> H2IpConn::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

namespace {

// The server refused the client's certificate: its TLS stream met the alert access_denied.
bool MentionsAccessDenied(const Error& e) {
  // Compares the error's code and not its text, so the wording added by the callers does not
  // matter.
  return IsCode(e, component::tls::AlertCode(component::tls::kAlertAccessDenied));
}

}  // namespace

Task<Result<H2Tunnel>> ConnectTunnelH2(const context::Context& ctx, const H2Transport& transport,
                                       const std::string& uri) {
  if (auto s = CheckUriTemplate(uri); !s) co_return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", s.error()));
  auto url = ParseUrl(uri);
  if (!url) co_return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", url.error()));
  auto c = co_await transport.dial(ctx);
  if (!c) {
    // A refused certificate can show up here or, as in TLS 1.3 where the client may finish its
    // handshake first, on a later read; the fail helper below makes the same check for that case.
    if (MentionsAccessDenied(c.error())) co_return Fail(std::string(kLoginFailed));
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", c.error()));
  }
  // The session lives on the connection's executor, which is the dialling caller's.
  auto session = h2::ClientSession::Start(*c, transport.session);
  if (!session) {
    (void)(*c)->Close();
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", session.error()));
  }
  if (!(*session)->CanTakeNewStream()) {
    (*session)->Close();
    co_return Fail(Errorf("connect-ip: failed to reserve client connection: %w", Error::New("http2: no stream available")));
  }
  // The protocol token travels in an ordinary header, not in :protocol, and neither scheme nor
  // path is sent, so of the URI just the authority reaches the server.
  h2::Headers req = {{":method", "CONNECT"},
                     {":authority", AuthorityFromUrl(*url)},
                     {"cf-connect-proto", std::string(kConnectIpProtocol)},
                     {"pq-enabled", "false"}};
  // Closes the session on failures after this point and turns the access_denied alert into the
  // login error. Callers wrap with %w so that the alert's code can still be found inside.
  auto fail = [&](const Error& e) -> Result<H2Tunnel> {
    (*session)->Close();
    if (MentionsAccessDenied(e)) return Fail(std::string(kLoginFailed));
    return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", e));
  };
  auto st = co_await (*session)->OpenAsync(req, true);
  if (!st) co_return fail(Errorf("connect-ip: failed to send request: %w", st.error()));
  auto resp = co_await context::Run(ctx, (*st)->AwaitResponse());
  if (!resp) {
    (*st)->Reset();
    co_return fail(Errorf("connect-ip: failed to send request: %w", resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    (*st)->Reset();
    co_return fail(Errorf("connect-ip: server responded with %d", resp->status));
  }
  auto ip = std::make_shared<H2IpConn>(*st);
  // Other 2xx statuses get this far and are refused with their status text: 204 ends as "failed to
  // dial connect-ip: 204 No Content", while 404 was already refused above.
  if (resp->status != 200) {
    (void)ip->Close();
    (*session)->Close();
    co_return Fail(Errorf("failed to dial connect-ip: %v", StatusText(resp->status)));
  }
  co_return H2Tunnel{*session, ip};
}

// L4Client

namespace {

// A CONNECT stream as a connection; Close cancels reading (code 0) and ends the sending side.
class L4StreamConn final : public net::Conn {
 public:
  L4StreamConn(http3::RequestStreamPtr s, http3::ConnectionPtr cc) : s_(std::move(s)), cc_(std::move(cc)) {}
  ~L4StreamConn() override { (void)Close(); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  // The stream belongs to the QUIC connection's executor: calls from elsewhere hop there.
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto cur = co_await asio::this_coro::executor;
    // On the right executor already, the call runs directly; AwaitOn is kept for callers that run
    // elsewhere.
    if (cur == s_->GetExecutor()) co_return co_await s_->Read(b);
    co_return co_await runtime::AwaitOn(s_->GetExecutor(), s_->Read(b));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto cur = co_await asio::this_coro::executor;
    if (cur == s_->GetExecutor()) co_return co_await s_->Write(b);
    co_return co_await runtime::AwaitOn(s_->GetExecutor(), s_->Write(b));
  }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    // Closing the stream ends just the sending side, so reading is cancelled separately. The flag
    // above lets the destructor repeat Close without effect.
    s_->QuicStream()->CancelRead(0);
    return s_->Close();
  }
  net::NetAddrPtr LocalAddr() const override { return cc_->Quic()->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return cc_->Quic()->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  http3::RequestStreamPtr s_;
  // Held so that the HTTP/3 connection object outlives the stream and the address getters keep
  // working after L4Client has dropped it.
  http3::ConnectionPtr cc_;
  std::atomic<bool> closed_{false};
};

}  // namespace

http3::ConnectionPtr L4Client::Current() {
  std::lock_guard lk(mu_);
  return client_conn_;
}

Task<Result<http3::ConnectionPtr>> L4Client::DialConn(const context::Context& ctx) {
  // run_lock_ is held across the whole dial, while mu_ guards just the pointer and is not held
  // over a suspension. Callers that arrive together wait here, and those after the first find its
  // connection in Current() without dialling again.
  auto g = co_await context::Run(ctx, run_lock_.Lock());
  if (!g) co_return Fail(ctx.Err() ? ctx.Err() : g.error());
  if (auto c = Current()) co_return c;
  if (auto e = run_ctx_.Err()) co_return Fail(e);
  auto [dial_ctx, cancel] = context::WithCancel(ctx);
  // The dial stops when either the caller's context or the client's own run context ends. The link
  // is dropped once the dial returns, so a later end of run_ctx_ no longer calls this cancel.
  auto link = run_ctx_.OnDone([cancel = cancel](const Error&) { cancel(); });
  // Counts attempts, including those that fail; run_lock_ is held here.
  ++dials_;
  auto d = co_await dial_(dial_ctx);
  link.Reset();
  cancel();
  if (!d) co_return Fail(d.error());
  auto cc = http3::Connection::Client(d->conn);
  std::lock_guard lk(mu_);
  client_conn_ = cc;
  co_return cc;
}

// A null argument means the cached connection; with none cached the call does nothing.
Status L4Client::CloseConn(http3::ConnectionPtr c) {
  http3::ConnectionPtr target;
  {
    std::lock_guard lk(mu_);
    target = c ? c : client_conn_;
    // The cache is cleared just when it still holds the target. If two requests fail on connection
    // A and B is dialled in between, the second CloseConn(A) leaves B in place. Closing happens
    // after the lock is released.
    if (target && target == client_conn_) client_conn_.reset();
  }
  if (!target) return Ok();
  (void)target->Close(0, "client closed");
  return target->Quic()->CloseWithError(0, "client closed");
}

Task<Result<net::ConnPtr>> L4Client::OpenOn(const context::Context& ctx, http3::ConnectionPtr cc,
                                            std::string address) {
  http3::Request req;
  req.method = "CONNECT";
  // A plain CONNECT: the authority is the address to reach, with no protocol token as in the IP
  // tunnels.
  req.authority = address;
  auto rs = co_await context::Run(ctx, cc->OpenRequest(req));
  // A connection that cannot open a request is dropped from the cache, so the next dial makes a
  // new one; this call still fails.
  if (!rs) {
    (void)CloseConn(cc);
    co_return Fail(rs.error());
  }
  // Wrapped before the response is read, so the failure paths below end both directions of the
  // stream through Close.
  auto conn = std::make_shared<L4StreamConn>(*rs, cc);
  auto head = co_await context::Run(ctx, (*rs)->ReadHeaders());
  Result<http3::Response> resp = head ? http3::ParseResponse(*head) : Result<http3::Response>(Fail(head.error()));
  if (!resp) {
    (void)conn->Close();
    co_return Fail(resp.error());
  }
  // A rejection closes this stream alone; the shared connection stays cached for other addresses.
  if (resp->status < 200 || resp->status > 299) {
    (void)conn->Close();
    co_return Fail(Errorf("CONNECT rejected with status %d", resp->status));
  }
  co_return net::ConnPtr(conn);
}

Task<Result<net::ConnPtr>> L4Client::DialContext(const context::Context& ctx, const std::string& address) {
  auto cc = co_await DialConn(ctx);
  if (!cc) co_return Fail(cc.error());
  const net::Executor ex = (*cc)->Quic()->GetExecutor();
  // Keeps the client alive while OpenOn runs on the connection's executor, even if the caller
  // drops its last reference meanwhile.
  auto self = shared_from_this();
  co_return co_await runtime::AwaitOn(ex, self->OpenOn(ctx, *cc, address));
}

}  // namespace orvane::transport::masque
