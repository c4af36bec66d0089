#include "transport/hysteria/core/protocol.h"

#include <array>
#include <charconv>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/netip/hostport.h"

namespace orvane::transport::hysteria {

namespace {

void PutText(Bytes& b, std::string_view t) {
  bytes::AppendBE16(b, static_cast<uint16_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
}
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Status CheckText(std::string_view what, size_t n) {
  if (n > kMaxText) return Fail(Errorf("hysteria: %s longer than 65535 bytes", std::string(what)));
  return Ok();
}

// A message is never empty: a stream that ends before its first byte is cut short as well.
Task<Status> ReadExact(net::Conn& c, std::span<uint8_t> b) {
  auto s = co_await net::ReadFull(c, b);
  if (!s && Is(s.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
  co_return s;
}

// Reads a head of N bytes and the tail it announces, then decodes both.
template <size_t N, class T, size_t (*TailOf)(std::span<const uint8_t, N>),
          T (*Decode)(std::span<const uint8_t, N>, std::span<const uint8_t>)>
Task<Result<T>> ReadMessage(net::Conn& c) {
  std::array<uint8_t, N> head{};
  if (auto s = co_await ReadExact(c, head); !s) co_return Fail(s.error());
  const std::span<const uint8_t, N> h(head);
  Bytes tail(TailOf(h));
  if (!tail.empty()) {
    if (auto s = co_await ReadExact(c, tail); !s) co_return Fail(s.error());
  }
  co_return Decode(h, tail);
}

}  // namespace

const Error& ErrInvalidDataLength() {
  static const Error e = Error::New("invalid data length");
  return e;
}

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

Result<Bytes> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth) {
  if (auto s = CheckText("auth", auth.size()); !s) return Fail(s.error());
  Bytes b;
  b.reserve(kClientHelloHead + auth.size());
  b.push_back(kProtocolVersion);
  bytes::AppendBE64(b, send_bps);
  bytes::AppendBE64(b, recv_bps);
  PutText(b, auth);
  return b;
}

Result<Bytes> EncodeServerHello(const ServerHello& h) {
  if (auto s = CheckText("message", h.message.size()); !s) return Fail(s.error());
  Bytes b;
  b.push_back(h.ok ? 1 : 0);
  bytes::AppendBE64(b, h.send_bps);
  bytes::AppendBE64(b, h.recv_bps);
  PutText(b, h.message);
  return b;
}

Result<Bytes> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  if (auto s = CheckText("host", host.size()); !s) return Fail(s.error());
  Bytes b;
  b.reserve(kClientRequestHead + host.size() + 2);
  b.push_back(udp ? 1 : 0);
  PutText(b, host);
  bytes::AppendBE16(b, port);
  return b;
}

Result<Bytes> EncodeServerResponse(const ServerResponse& r) {
  if (auto s = CheckText("message", r.message.size()); !s) return Fail(s.error());
  Bytes b;
  b.push_back(r.ok ? 1 : 0);
  bytes::AppendBE32(b, r.udp_session_id);
  PutText(b, r.message);
  return b;
}

size_t ClientHelloTail(std::span<const uint8_t, kClientHelloHead> h) {
  return bytes::LoadBE16(&h[17]);
}
size_t ServerHelloTail(std::span<const uint8_t, kServerHelloHead> h) {
  return bytes::LoadBE16(&h[17]);
}
size_t ClientRequestTail(std::span<const uint8_t, kClientRequestHead> h) {
  return size_t{bytes::LoadBE16(&h[1])} + 2;
}
size_t ServerResponseTail(std::span<const uint8_t, kServerResponseHead> h) {
  return bytes::LoadBE16(&h[5]);
}

ClientHello DecodeClientHello(std::span<const uint8_t, kClientHelloHead> h,
                              std::span<const uint8_t> tail) {
  ClientHello out;
  out.version = h[0];
  out.send_bps = bytes::LoadBE64(&h[1]);
  out.recv_bps = bytes::LoadBE64(&h[9]);
  out.auth = Text(tail.first(std::min(tail.size(), ClientHelloTail(h))));
  return out;
}

ServerHello DecodeServerHello(std::span<const uint8_t, kServerHelloHead> h,
                              std::span<const uint8_t> tail) {
  ServerHello out;
  out.ok = h[0] == 1;
  out.send_bps = bytes::LoadBE64(&h[1]);
  out.recv_bps = bytes::LoadBE64(&h[9]);
  out.message = Text(tail.first(std::min(tail.size(), ServerHelloTail(h))));
  return out;
}

ClientRequest DecodeClientRequest(std::span<const uint8_t, kClientRequestHead> h,
                                  std::span<const uint8_t> tail) {
  ClientRequest out;
  out.udp = h[0] == 1;
  const size_t hl = bytes::LoadBE16(&h[1]);
  if (tail.size() < hl + 2) return out;
  out.host = Text(tail.first(hl));
  out.port = bytes::LoadBE16(&tail[hl]);
  return out;
}

ServerResponse DecodeServerResponse(std::span<const uint8_t, kServerResponseHead> h,
                                    std::span<const uint8_t> tail) {
  ServerResponse out;
  out.ok = h[0] == 1;
  out.udp_session_id = bytes::LoadBE32(&h[1]);
  out.message = Text(tail.first(std::min(tail.size(), ServerResponseTail(h))));
  return out;
}

Task<Result<ClientHello>> ReadClientHello(net::Conn& c) {
  return ReadMessage<kClientHelloHead, ClientHello, ClientHelloTail, DecodeClientHello>(c);
}
Task<Result<ServerHello>> ReadServerHello(net::Conn& c) {
  return ReadMessage<kServerHelloHead, ServerHello, ServerHelloTail, DecodeServerHello>(c);
}
Task<Result<ClientRequest>> ReadClientRequest(net::Conn& c) {
  return ReadMessage<kClientRequestHead, ClientRequest, ClientRequestTail, DecodeClientRequest>(c);
}
Task<Result<ServerResponse>> ReadServerResponse(net::Conn& c) {
  return ReadMessage<kServerResponseHead, ServerResponse, ServerResponseTail,
                     DecodeServerResponse>(c);
}

Bytes UDPMessage::Pack() const {
  Bytes b;
  b.reserve(Size());
  bytes::AppendBE32(b, session_id);
  PutText(b, host);
  bytes::AppendBE16(b, port);
  bytes::AppendBE16(b, msg_id);
  b.push_back(frag_id);
  b.push_back(frag_count);
  bytes::AppendBE16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Result<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> in) {
  UDPMessage m;
  size_t p = 0;
  auto need = [&](size_t n) { return in.size() - p >= n; };
  if (!need(6)) return Fail(ErrUnexpectedEOF());
  m.session_id = bytes::LoadBE32(&in[0]);
  const size_t hl = bytes::LoadBE16(&in[4]);
  p = 6;
  if (!need(hl)) return Fail(ErrUnexpectedEOF());
  m.host = Text(in.subspan(p, hl));
  p += hl;
  if (!need(8)) return Fail(ErrUnexpectedEOF());
  m.port = bytes::LoadBE16(&in[p]);
  m.msg_id = bytes::LoadBE16(&in[p + 2]);
  m.frag_id = in[p + 4];
  m.frag_count = in[p + 5];
  const size_t dl = bytes::LoadBE16(&in[p + 6]);
  p += 8;
  if (in.size() - p != dl) return Fail(ErrInvalidDataLength());
  m.data.assign(in.begin() + static_cast<ptrdiff_t>(p), in.end());
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_size) {
  if (m.host.size() > kMaxText) return Fail("hysteria: UDP host longer than 65535 bytes");
  if (m.data.size() > kMaxText) return Fail("hysteria: UDP payload longer than 65535 bytes");
  std::vector<UDPMessage> out;
  if (m.Size() <= max_size) {
    out.push_back(m);
    return out;
  }
  if (max_size <= m.HeaderSize()) return Fail("hysteria: UDP header does not fit a datagram");
  const size_t room = max_size - m.HeaderSize();
  const size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return Fail("hysteria: UDP message needs more than 255 fragments");
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.host = m.host;
    f.port = m.port;
    f.msg_id = m.msg_id;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    const size_t from = i * room, to = std::min(m.data.size(), from + room);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(from),
                  m.data.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  if (m.msg_id != msg_id_) {
    msg_id_ = m.msg_id;
    frags_.assign(m.frag_count, std::nullopt);
    const size_t at = m.frag_id;
    frags_[at] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  if (m.frag_id >= frags_.size() || frags_[m.frag_id]) return std::nullopt;
  const size_t at = m.frag_id;
  frags_[at] = std::move(m);
  ++count_;
  if (count_ != frags_.size()) return std::nullopt;
  UDPMessage whole = *frags_[at];
  whole.data.clear();
  for (const auto& f : frags_) whole.data.insert(whole.data.end(), f->data.begin(), f->data.end());
  whole.frag_id = 0;
  whole.frag_count = 1;
  // The slots stay: later fragments of this message are duplicates.
  return whole;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

namespace {
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  auto hp = netip::SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Fail(Errorf("invalid port: %s", hp->port));
  return HostPort{hp->host, *port};
}

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto p = ParsePort(item);
      if (!p) return Fail("invalid port");
      out.push_back(*p);
    } else {
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      auto pa = ParsePort(a), pb = b.find('-') == std::string_view::npos ? ParsePort(b) : std::nullopt;
      if (!pa || !pb) return Fail("invalid port range");
      const unsigned lo = std::min(*pa, *pb), hi = std::max(*pa, *pb);
      for (unsigned p = lo; p <= hi; ++p) out.push_back(static_cast<uint16_t>(p));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Fail("invalid port");
  return out;
}

}  // namespace orvane::transport::hysteria
