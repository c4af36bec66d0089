#include "transport/sudoku/uot.h"

#include <cstring>

#include "common/netip/netaddr.h"
#include "common/netip/netip.h"
#include "common/netip/hostport.h"
#include "log/log.h"
#include "common/netip/socks_addr.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

Task<Status> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Fail(Errorf("encode address: %w", a.error()));
  if (a->empty() || a->size() > 65535) co_return Fail(Errorf("address too long: %d", a->size()));
  if (payload.size() > 65535) co_return Fail(Errorf("payload too large: %d", payload.size()));
  std::array<uint8_t, 4> h = {static_cast<uint8_t>(a->size() >> 8), static_cast<uint8_t>(a->size()),
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
  if (auto n = co_await w.Write(h); !n) co_return Fail(n.error());
  if (auto n = co_await w.Write(*a); !n) co_return Fail(n.error());
  if (!payload.empty()) {
    if (auto n = co_await w.Write(payload); !n) co_return Fail(n.error());
  }
  co_return Ok();
}

namespace {

struct Head {
  std::string addr;
  size_t payload_len = 0;
};

Task<Result<Head>> ReadHeaderAndAddress(net::Conn& r) {
  std::array<uint8_t, 4> h{};
  if (auto st = co_await ReadFull(r, h); !st) co_return Fail(st.error());
  const size_t alen = size_t{h[0]} << 8 | h[1];
  const size_t plen = size_t{h[2]} << 8 | h[3];
  if (alen == 0) co_return Fail(Errorf("invalid address length: %d", alen));
  std::vector<uint8_t> a(alen);
  if (auto st = co_await ReadFull(r, a); !st) co_return Fail(st.error());
  auto text = DecodeAddress(a, nullptr);
  if (!text) co_return Fail(Errorf("decode address: %w", text.error()));
  co_return Head{*text, plen};
}

Task<Status> Discard(net::Conn& r, size_t n) {
  std::vector<uint8_t> b(std::min<size_t>(n, 65535));
  while (n > 0) {
    const size_t k = std::min(n, b.size());
    if (auto st = co_await ReadFull(r, std::span(b).first(k)); !st) co_return st;
    n -= k;
  }
  co_return Ok();
}

}  // namespace

Task<Result<UoTDatagram>> ReadDatagram(net::Conn& r) {
  auto h = co_await ReadHeaderAndAddress(r);
  if (!h) co_return Fail(h.error());
  UoTDatagram d{std::move(h->addr), std::vector<uint8_t>(h->payload_len)};
  if (!d.payload.empty()) {
    if (auto st = co_await ReadFull(r, d.payload); !st) co_return Fail(st.error());
  }
  co_return d;
}

Task<Result<net::ReadFromResult>> UoTPacketConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto h = co_await ReadHeaderAndAddress(*conn_);
    if (!h) co_return Fail(h.error());
    auto ap = netip::ParseAddrPort(h->addr);
    if (h->payload_len > b.size()) {
      if (auto st = co_await Discard(*conn_, h->payload_len); !st) co_return Fail(st.error());
      co_return Fail(Error::New("short buffer"));
    }
    if (!ap && names_) {
      // The server reads the client's destinations: a name is a target, but one that makes no
      // SOCKS address (an empty name) is dropped and the session goes on.
      auto target = netip::SocksAddr::Parse(h->addr);
      auto hp = netip::SplitHostPort(h->addr);
      if (target.Empty() || !hp) {
        if (auto st = co_await Discard(*conn_, h->payload_len); !st) co_return Fail(st.error());
        log::Debugln("[Sudoku][UoT] drop invalid target: %s", h->addr);
        continue;
      }
      if (h->payload_len > 0) {
        if (auto st = co_await ReadFull(*conn_, b.first(h->payload_len)); !st) co_return Fail(st.error());
      }
      co_return net::ReadFromResult{
          h->payload_len, netip::HostNetAddr(hp->host, static_cast<uint16_t>(std::stoi(hp->port)))};
    }
    if (!ap) {
      if (auto st = co_await Discard(*conn_, h->payload_len); !st) co_return Fail(st.error());
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", h->addr, ap.error());
      continue;
    }
    if (h->payload_len > 0) {
      if (auto st = co_await ReadFull(*conn_, b.first(h->payload_len)); !st) co_return Fail(st.error());
    }
    auto addr = netip::AddrPortFrom(ap->addr().Unmap(), ap->port());
    co_return net::ReadFromResult{h->payload_len, netip::UDPAddrFrom(addr)};
  }
}

Task<Result<size_t>> UoTPacketConn::WriteToText(std::span<const uint8_t> b, std::string_view addr) {
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (auto st = co_await WriteDatagram(*conn_, addr, b); !st) co_return Fail(st.error());
  co_return b.size();
}

Task<Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  co_return co_await WriteToText(b, addr.String());
}

}  // namespace orvane::transport::sudoku
