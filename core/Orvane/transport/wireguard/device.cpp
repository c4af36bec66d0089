/*
 * Runs a WireGuard endpoint between an IP stack and a datagram binding. Packets leaving the stack
 * are routed to a peer, sealed and put in outq_, which WriteLoop hands to the binding in batches;
 * ReadLoop takes batches from the binding, has OnDatagram authenticate and open them, and feeds
 * the results to the stack. TickLoop drives retries, keep-alives and expiry. Peers, indexes,
 * sessions and the queue share the device's mu_, while the binding guards its socket and settings
 * with its own. A device is made with New, configured with IpcSet, started by Up and ended by
 * Close.
 */
#include "transport/wireguard/device.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/bytes/hex.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/onstack.h"

namespace orvane::transport::wireguard {

using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

// Packets kept per peer while no session is usable; beyond this SendData drops the oldest.
constexpr size_t kMaxStaged = 128;
// Limit of outq_ over all peers; SendToPeer drops new datagrams beyond it.
constexpr size_t kMaxQueued = 4096;
constexpr size_t kMaxSpare = 512;
// Timers are checked at this step, so a deadline acts up to about 100 ms late.
constexpr auto kTick = 100ms;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A receive slot holds the largest datagram there is; pages past what arrives stay untouched.
constexpr size_t kSlot = 65536;
// A segmented send: at most this many datagrams and bytes (the kernel's limits).
constexpr size_t kMaxSegments = 64;
// Whichever limit is hit first ends a run: 1400-byte datagrams stop at 46 (64400 bytes), 80-byte
// ones at 64.
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr int kSocketBuffer = 4 << 20;

// Strips the IPv4-mapped IPv6 form, so a peer has one address for comparisons and map lookups
// whichever socket family reported it.
AddrPort Unmapped(const AddrPort& a) { return AddrPort(a.addr().Unmap(), a.port()); }

// Reads the address by the version nibble, and only if the fixed header is whole: 20 bytes for
// IPv4, 40 for IPv6.
std::optional<netip::Addr> Destination(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return netip::AddrFromSlice(p.subspan(16, 4));
  if ((p[0] >> 4) == 6 && p.size() >= 40) return netip::AddrFromSlice(p.subspan(24, 16));
  return std::nullopt;
}
std::optional<netip::Addr> Source(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4 && p.size() >= 20) return netip::AddrFromSlice(p.subspan(12, 4));
  if ((p[0] >> 4) == 6 && p.size() >= 40) return netip::AddrFromSlice(p.subspan(8, 16));
  return std::nullopt;
}

bool ParseBool(std::string_view v) { return v == "true"; }

std::optional<int64_t> ParseInt(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number: "25s" fails because parsing stops before the end.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string KeyHex(const Key& k) { return bytes::HexEncode(k); }

std::optional<Key> ParseKeyHex(std::string_view s) {
  Key k;
  if (!bytes::HexDecodeInto(s, k)) return std::nullopt;
  return k;
}

// ---- binding ----

Task<Result<std::span<Bind::Datagram>>> Bind::ReceiveBatch() {
  // The single slot is allocated on first use and reused, so the returned view holds only until
  // the next call.
  if (one_.empty()) one_.resize(kSlot);
  auto r = co_await Receive(one_);
  if (!r) co_return Fail(r.error());
  one_view_ = {std::span<uint8_t>(one_.data(), r->first), r->second};
  co_return std::span<Datagram>(&one_view_, 1);
}

Task<Status> Bind::SendBatch(std::span<Datagram> d) {
  Status first = Ok();
  for (auto& g : d) {
    auto s = co_await Send(g.data, g.addr);
    // The first failure is kept, and later datagrams are still sent.
    if (!s && first) first = s;
  }
  co_return first;
}

namespace {

// The UDP socket under c when c is one (nothing wrapped around it) and lives on this thread.
net::UDPConn* PlainUdp(const net::PacketConnPtr& c) {
  auto* u = dynamic_cast<net::UDPConn*>(c.get());
  // The batch path makes system calls on the native socket directly, which needs an open socket
  // used from its own executor; null sends callers down the one-by-one path.
  if (!u || !u->Socket().is_open() || !component::ipstack::OnExecutor(u->GetExecutor())) return nullptr;
  return u;
}

bool SixSocket(net::UDPConn* u) {
  boost::system::error_code ec;
  auto l = u->Socket().local_endpoint(ec);
  return !ec && l.address().is_v6();
}

// addr as the socket sends to it (an IPv4 peer through its mapped form on an IPv6 socket).
socklen_t ToSockaddr(const AddrPort& addr, bool six, sockaddr_storage* out) {
  auto ep = addr.ToUdp();
  if (ep.address().is_v4() && six) {
    ep = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                                 ep.port());
  }
  std::memcpy(out, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

AddrPort FromSockaddr(const sockaddr_storage& s, socklen_t len) {
  asio::ip::udp::endpoint ep;
  if (len == 0 || len > ep.capacity()) return {};
  std::memcpy(ep.data(), &s, len);
  ep.resize(len);
  return Unmapped(AddrPort::FromUdp(ep));
}

Error Errno(const char* call, int e) { return net::SysError(call, std::error_code(e, std::system_category())); }

}  // namespace

// Buffers for one recvmmsg call; the headers point into the neighbouring arrays, and the spans
// returned by ReceiveBatch point into buf until the next call overwrites it.
struct PacketConnBind::RxState {
  std::unique_ptr<uint8_t[]> buf{new uint8_t[kBatch * kSlot]};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<Datagram, kBatch> out{};
  const net::PacketConn* tuned = nullptr;  // the socket whose buffers were set
  // The last source seen and its address, so that a run from one peer converts it once.
  sockaddr_storage last{};
  socklen_t last_len = 0;
  AddrPort last_addr;
};

// Arrays for one sendmmsg call. iov has one entry per datagram, while msgs, to, control and first
// have one per message, which may cover several datagrams.
struct PacketConnBind::TxState {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> to{};
  std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kBatch> control{};
  std::array<size_t, kBatch> first{};  // the first datagram of each message
  bool gso = true;                      // until the kernel refuses a segmented send
};

// Defined here, where RxState and TxState are complete, as destroying rx_ and tx_ needs them.
PacketConnBind::~PacketConnBind() = default;

PacketConnBind::Counters PacketConnBind::BatchCounters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

// Expects mu_ to be held. The address is settled first because the reserved bytes are looked up by
// it; they are written into the caller's buffer, and datagrams of 3 bytes or less are left alone.
void PacketConnBind::Prepare(Datagram& d) {
  if (opts_.connected && connect_) d.addr = *connect_;
  if (opts_.parse_reserved && d.data.size() > 3) {
    auto it = reserved_.find(d.addr);
    const auto& r = it != reserved_.end() ? it->second : opts_.reserved;
    std::memcpy(d.data.data() + 1, r.data(), 3);
  }
}

// Only an error of the socket still in use is reported; one replaced meanwhile fails quietly. The
// pause keeps a lasting error from turning the read loop into a busy one.
Task<void> PacketConnBind::ReadFailed(const net::PacketConnPtr& c, const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (conn_ == c) {
      // A socket error: reported, and the socket is kept unless it was closed under us.
      if (opts_.on_error) opts_.on_error(Errorf("read packet: %w", e));
      if (Is(e, net::ErrClosed())) conn_.reset();
    }
  }
  (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 20ms);
}

// Loops until at least one datagram is usable or the binding is closed; other failures lead to
// another try. Views in the result stay valid until the next call.
Task<Result<std::span<Bind::Datagram>>> PacketConnBind::ReceiveBatch() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await Conn();
    if (!c) {
      if (Closed()) co_return Fail(c.error());
      if (opts_.on_error) opts_.on_error(c.error());
      (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 200ms);
      continue;
    }
    auto* udp = PlainUdp(*c);
    if (announced_ != c->get()) {
      announced_ = c->get();
      if (opts_.log_verbose)
        opts_.log_verbose(udp ? "datagrams in batches on the UDP socket"
                              : "datagrams one by one: the packet connection is not a plain UDP socket");
    }
    if (!udp) co_return co_await Bind::ReceiveBatch();
    if (!waited_) {
      // Datagrams kept coming: the executor's other work (acknowledgements, the sender, readers
      // of the stack) runs before the next batch.
      waited_ = true;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      // Starts over, since the socket may have been closed or replaced while this coroutine was
      // queued.
      continue;
    }
    if (!udp->Socket().is_open()) {
      co_await ReadFailed(*c, net::ErrClosed());
      if (Closed()) co_return Fail(net::ErrClosed());
      continue;
    }
    if (!rx_) rx_ = std::make_unique<RxState>();
    auto& rx = *rx_;
    if (rx.tuned != c->get()) {
      // Room for the bursts of a fast tunnel in both directions (beyond the system's limit where
      // we may).
      rx.tuned = c->get();
      const int fd = udp->Socket().native_handle();
      for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        // The forcing option needs privileges; without them the plain one applies, capped by the
        // system limit.
        if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
          (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
      }
    }
    for (size_t i = 0; i < kBatch; ++i) {
      rx.iov[i] = {rx.buf.get() + i * kSlot, kSlot};
      rx.msgs[i] = {};
      rx.msgs[i].msg_hdr.msg_name = &rx.from[i];
      rx.msgs[i].msg_hdr.msg_namelen = sizeof(rx.from[i]);
      rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
      rx.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(udp->Socket().native_handle(), rx.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await udp->Socket().async_wait(asio::socket_base::wait_read, kTuple);
        if (ec) {
          if (Closed()) co_return Fail(net::ErrClosed());
          Error failure = net::ErrClosed();
          // An aborted wait means the socket was closed or cancelled, so it counts as closed and
          // Conn opens a new one.
          if (ec != asio::error::operation_aborted) failure = net::SysError("poll", ec);
          co_await ReadFailed(*c, std::move(failure));
        }
        continue;
      }
      co_await ReadFailed(*c, Errno("recvmmsg", e));
      if (Closed()) co_return Fail(net::ErrClosed());
      continue;
    }
    // Makes the next call yield once before it reads again.
    waited_ = false;
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      auto& h = rx.msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;
      if (h.msg_namelen != rx.last_len || std::memcmp(&rx.from[i], &rx.last, h.msg_namelen) != 0) {
        rx.last_len = h.msg_namelen;
        std::memcpy(&rx.last, &rx.from[i], h.msg_namelen);
        rx.last_addr = FromSockaddr(rx.from[i], h.msg_namelen);
      }
      if (!rx.last_addr.IsValid()) continue;
      std::span<uint8_t> d(rx.buf.get() + size_t(i) * kSlot, rx.msgs[i].msg_len);
      // Cleared so that the message type reads as a plain little-endian word: 04 01 02 03 becomes
      // 04 00 00 00.
      if (opts_.parse_reserved && d.size() > 3) d[1] = d[2] = d[3] = 0;
      rx.out[got++] = {d, rx.last_addr};
    }
    {
      std::lock_guard lk(mu_);
      counters_.receive_calls++;
      counters_.received += got;
    }
    // If every datagram was skipped, the loop reads again instead of returning an empty batch.
    if (got) co_return std::span<Datagram>(rx.out.data(), got);
  }
}

// Returns the first failure but goes on after a refused message; a closed socket or failed wait
// ends the batch. The datagrams' addresses and reserved bytes may be changed. It can suspend while
// using tx_, so calls must not overlap.
Task<Status> PacketConnBind::SendBatch(std::span<Datagram> ds) {
  auto self = shared_from_this();
  if (ds.empty()) co_return Ok();
  auto c = co_await Conn();
  if (!c) co_return Fail(c.error());
  {
    std::lock_guard lk(mu_);
    for (auto& d : ds) Prepare(d);
  }
  auto* udp = PlainUdp(*c);
  if (!udp) {
    Status first = Ok();
    for (auto& d : ds) {
      auto n = co_await (*c)->WriteTo(d.data, *netip::UDPAddrFrom(d.addr));
      if (!n && first) first = Fail(n.error());
    }
    co_return first;
  }
  if (!tx_) tx_ = std::make_unique<TxState>();
  auto& tx = *tx_;
  const bool six = SixSocket(udp);
  // Messages for up to kBatch datagrams from datagram `from` on: a run of datagrams to one
  // address, all of the first one's size but a shorter last one, is one segmented message.
  size_t count = 0;
  auto build = [&](size_t from) {
    count = 0;
    const size_t end = std::min(ds.size(), from + kBatch);
    for (size_t i = from; i < end;) {
      // Sizes 1400, 1400, 700, 1400 to one peer give a message of three (segment size 1400) and
      // one of a single datagram, since a shorter one must end its run.
      const size_t seg = ds[i].data.size();
      size_t j = i + 1, bytes = seg;
      if (tx.gso) {
        while (j < end && j - i < kMaxSegments && ds[j].addr == ds[i].addr && !ds[j].data.empty() &&
               ds[j].data.size() <= seg && bytes + ds[j].data.size() <= kMaxSegmentedBytes) {
          bytes += ds[j].data.size();
          if (ds[j++].data.size() < seg) break;
        }
      }
      // iov is indexed by position in this window, not by message, so each run's entries are
      // adjacent.
      for (size_t k = i; k < j; ++k) tx.iov[k - from] = {ds[k].data.data(), ds[k].data.size()};
      auto& m = tx.msgs[count];
      m = {};
      m.msg_hdr.msg_name = &tx.to[count];
      m.msg_hdr.msg_namelen = ToSockaddr(ds[i].addr, six, &tx.to[count]);
      m.msg_hdr.msg_iov = &tx.iov[i - from];
      m.msg_hdr.msg_iovlen = j - i;
      if (j - i > 1) {
        m.msg_hdr.msg_control = tx.control[count].data();
        m.msg_hdr.msg_controllen = tx.control[count].size();
        cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
        // The kernel cuts the joined bytes every seg bytes, which is why only the last datagram
        // may be shorter.
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t s16 = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
      }
      tx.first[count++] = i;
      i = j;
    }
  };
  // The datagram after message k.
  auto after = [&](size_t k) { return tx.first[k] + tx.msgs[k].msg_hdr.msg_iovlen; };
  Status first = Ok();
  uint64_t calls = 0, segmented = 0;
  size_t done = 0;  // datagrams handed to the kernel or refused
  build(0);
  size_t m = 0;
  while (m < count) {
    if (!udp->Socket().is_open()) {
      first = Fail(net::ErrClosed());
      break;
    }
    ++calls;
    const int r = ::sendmmsg(udp->Socket().native_handle(), tx.msgs.data() + m, unsigned(count - m), MSG_DONTWAIT);
    const int e = errno;
    if (r > 0) {
      for (size_t k = m; k < m + size_t(r); ++k)
        if (tx.msgs[k].msg_hdr.msg_iovlen > 1) segmented += tx.msgs[k].msg_hdr.msg_iovlen;
      m += size_t(r);
    } else if (e == EINTR) {
      continue;
    } else if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await udp->Socket().async_wait(asio::socket_base::wait_write, kTuple);
      if (ec) {
        first = Fail(net::SysError("poll", ec));
        break;
      }
      continue;
    } else if (tx.gso && tx.msgs[m].msg_hdr.msg_iovlen > 1 &&
               (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The kernel (or the device) cannot segment: every later send goes datagram by datagram.
      tx.gso = false;
      // Rebuilds from the first datagram not yet handled, so none is sent twice.
      build(tx.first[m]);
      m = 0;
      continue;
    } else {
      // This message is refused (a datagram or a run of them): lost, as on the way.
      if (first) first = Fail(Errorf("write packet: %w", Errno("sendmmsg", e)));
      ++m;
    }
    done = after(m - 1);
    if (m == count && done < ds.size()) {  // more datagrams than one call takes
      build(done);
      m = 0;
    }
  }
  {
    std::lock_guard lk(mu_);
    counters_.send_calls += calls;
    counters_.sent += done;
    counters_.segmented += segmented;
  }
  co_return first;
}

PacketConnBind::PacketConnBind(Options o) : opts_(std::move(o)) {}

// In connected mode a new address detaches the old socket, and Conn opens one for the new peer at
// next use. The old one is closed after mu_ is released; setting the same address changes nothing.
void PacketConnBind::SetConnectAddr(const AddrPort& a) {
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (connect_ && *connect_ == a) return;
    connect_ = a;
    if (opts_.connected) old = std::move(conn_);
  }
  if (old) (void)old->Close();
}

std::optional<AddrPort> PacketConnBind::ConnectAddr() const {
  std::lock_guard lk(mu_);
  return connect_;
}

void PacketConnBind::SetReserved(const AddrPort& endpoint, std::array<uint8_t, 3> r) {
  std::lock_guard lk(mu_);
  reserved_[endpoint] = r;
}

void PacketConnBind::ClearReserved() {
  std::lock_guard lk(mu_);
  reserved_.clear();
}

bool PacketConnBind::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PacketConnBind::Close() {
  net::PacketConnPtr c;
  {
    std::lock_guard lk(mu_);
    // Set before the socket closes, so a reader woken by the close finds Closed() true and stops.
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) (void)c->Close();
}

// Returns the shared socket, opening it on first use. opening_ lets one coroutine open while
// others look again every 5 ms; mu_ is not held during the open.
Task<Result<net::PacketConnPtr>> PacketConnBind::Conn() {
  auto self = shared_from_this();
  AddrPort remote(netip::MustParseAddr("0.0.0.0"), 0);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::ErrClosed());
      if (conn_) co_return conn_;
      if (!opening_) {
        if (opts_.connected) {
          if (!connect_) co_return Fail(Error::New("no endpoint to connect to"));
          remote = *connect_;
        }
        opening_ = true;
        break;
      }
    }
    (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 5ms);
  }
  auto c = co_await opts_.open(remote);
  std::lock_guard lk(mu_);
  opening_ = false;
  if (!c) co_return Fail(Errorf("connect to server: %w", c.error()));
  // While the open was awaited, the binding may have closed or got another address; such a socket
  // must not be installed.
  if (closed_ || (opts_.connected && connect_ && *connect_ != remote)) {
    (void)(*c)->Close();
    if (closed_) co_return Fail(net::ErrClosed());
    co_return Fail(Error::New("connect address changed"));
  }
  conn_ = *c;
  co_return conn_;
}

Task<Status> PacketConnBind::Send(std::span<const uint8_t> d, const AddrPort& endpoint) {
  auto c = co_await Conn();
  if (!c) co_return Fail(c.error());
  AddrPort to = endpoint;
  {
    std::lock_guard lk(mu_);
    if (opts_.connected && connect_) to = *connect_;
    // Copied because the input is const and the reserved bytes have to be written into it.
    out_.assign(d.begin(), d.end());
    if (opts_.parse_reserved && out_.size() > 3) {
      auto it = reserved_.find(to);
      const auto& r = it != reserved_.end() ? it->second : opts_.reserved;
      std::memcpy(out_.data() + 1, r.data(), 3);
    }
  }
  auto n = co_await (*c)->WriteTo(out_, *netip::UDPAddrFrom(to));
  if (!n) co_return Fail(n.error());
  co_return Ok();
}

Task<Result<std::pair<size_t, AddrPort>>> PacketConnBind::Receive(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await Conn();
    if (!c) {
      if (Closed()) co_return Fail(c.error());
      if (opts_.on_error) opts_.on_error(c.error());
      (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 200ms);
      continue;
    }
    auto r = co_await (*c)->ReadFrom(b);
    if (!r) {
      if (Closed()) co_return Fail(r.error());
      {
        std::lock_guard lk(mu_);
        if (conn_ == *c) {
          // A socket error: reported, and the socket is kept unless it was closed under us.
          if (opts_.on_error) opts_.on_error(Errorf("read packet: %w", r.error()));
          if (Is(r.error(), net::ErrClosed())) conn_.reset();
        }
      }
      (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + 20ms);
      continue;
    }
    std::optional<AddrPort> from = r->addr ? r->addr->GetAddrPort() : std::nullopt;
    if (!from) continue;
    if (opts_.parse_reserved && r->n > 3) b[1] = b[2] = b[3] = 0;
    co_return std::pair{r->n, Unmapped(*from)};
  }
}

// ---- device ----

Device::Device(DeviceOptions o) : opts_(std::move(o)), out_ev_(std::make_unique<net::Event>(opts_.ex)) {}

Device::~Device() = default;

Result<std::shared_ptr<Device>> Device::New(DeviceOptions o) {
  if (!o.clock) return Fail("wireguard device: no clock given");
  if (!o.bind || !o.stack) return Fail("wireguard device: needs a binding and a stack");
  auto d = std::shared_ptr<Device>(new Device(std::move(o)));
  std::weak_ptr<Device> weak = d;
  // The device keeps the stack in opts_, so the callback holds only a weak pointer; a strong one
  // would form a cycle that keeps the device alive.
  d->opts_.stack->SetOutput([weak](std::span<const uint8_t> p) {
    if (auto self = weak.lock()) self->OnOutgoing(p);
  });
  return d;
}

std::optional<Device::PeerStats> Device::Stats(const Key& pub) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(pub);
  if (it == peers_.end()) return std::nullopt;
  auto s = it->second->stats;
  s.endpoint = it->second->endpoint;
  return s;
}

Device::Peer* Device::FindPeer(const Key& pub) {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second.get();
}

Status Device::IpcSet(std::string_view text) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(net::ErrClosed());
  const Obfuscation before = obf_;
  Peer* peer = nullptr;
  bool in_peer = false, skip = false, created = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("failed to parse line %q", std::string(line)));
    if (auto s = SetLine(line.substr(0, eq), line.substr(eq + 1), peer, in_peer, skip, created); !s) {
      obf_ = before;
      return s;
    }
  }
  if (auto s = obf_.Validate(); !s) {
    obf_ = before;
    return s;
  }
  return Ok();
}

Status Device::SetLine(std::string_view key, std::string_view value, Peer*& peer, bool& in_peer,
                       bool& skip, bool& created) {
  const std::string k(key), v(value);
  // Starts a peer section: from here on lines apply to this peer, so device keys have to come
  // before the first public_key.
  if (key == "public_key") {
    auto pub = ParseKeyHex(value);
    if (!pub) return Fail(Errorf("failed to get peer by public key: invalid key %q", v));
    peer = FindPeer(*pub);
    skip = false;
    in_peer = true;
    created = !peer;
    if (!peer) {
      auto p = std::make_unique<Peer>(&self_, RemoteStatic::From(*pub));
      peer = p.get();
      peers_[*pub] = std::move(p);
    }
    return Ok();
  }
  if (!in_peer) {  // device keys
    if (key == "private_key") {
      auto priv = ParseKeyHex(value);
      if (!priv) return Fail(Errorf("failed to set private_key: invalid key %q", v));
      self_ = Identity::From(*priv);
      have_key_ = true;
      // Peers keep pointing at self_; their derived state does not depend on the private key.
      return Ok();
    }
    if (key == "listen_port" || key == "fwmark") {
      if (!ParseInt(value)) return Fail(Errorf("failed to parse %s: %q", k, v));
      return Ok();
    }
    if (key == "replace_peers") {
      if (ParseBool(value)) {
        // index_ holds raw peer pointers, so both maps are cleared together.
        peers_.clear();
        index_.clear();
      }
      return Ok();
    }
    if (auto r = obf_.Set(opts_.engine, key, value)) {
      if (!*r) return Fail(Errorf("failed to set %s: %w", k, r->error()));
      return Ok();
    }
    return Fail(Errorf("invalid UAPI device key: %s", k));
  }
  // The peer of this section is gone, and its remaining lines are ignored until the next
  // public_key.
  if (skip) return Ok();
  if (key == "update_only") {
    // Only an update of a peer that exists: one this text has just made is dropped again.
    if (ParseBool(value) && created) {
      peers_.erase(peer->hs.Remote().public_key);
      peer = nullptr;
      skip = true;
    }
    return Ok();
  }
  if (key == "remove") {
    if (ParseBool(value)) {
      // Entries pointing at the peer must go before it is destroyed, or a later datagram would
      // reach freed memory.
      for (auto it = index_.begin(); it != index_.end();) {
        it = it->second == peer ? index_.erase(it) : std::next(it);
      }
      peers_.erase(peer->hs.Remote().public_key);
      peer = nullptr;
      skip = true;
    }
    return Ok();
  }
  if (key == "preshared_key") {
    auto psk = ParseKeyHex(value);
    if (!psk) return Fail(Errorf("failed to set preshared key: invalid key %q", v));
    peer->psk = *psk;
    peer->hs.SetPresharedKey(*psk);
    return Ok();
  }
  if (key == "endpoint") {
    auto ap = netip::ParseAddrPort(value);
    if (!ap) return Fail(Errorf("failed to set endpoint %s: %w", v, ap.error()));
    // Unmapped to match the form of received source addresses.
    peer->endpoint = Unmapped(*ap);
    return Ok();
  }
  if (key == "persistent_keepalive_interval") {
    auto n = ParseInt(value);
    if (!n || *n < 0 || *n > 65535) return Fail(Errorf("failed to set persistent keepalive interval: %q", v));
    peer->keepalive = int(*n);
    return Ok();
  }
  if (key == "replace_allowed_ips") {
    if (ParseBool(value)) peer->allowed.clear();
    return Ok();
  }
  if (key == "allowed_ip") {
    auto p = netip::ParsePrefix(value);
    if (!p) return Fail(Errorf("failed to set allowed ip: %w", p.error()));
    peer->allowed.push_back(*p);
    return Ok();
  }
  if (key == "protocol_version") {
    if (value != "1") return Fail(Errorf("invalid protocol version: %s", v));
    return Ok();
  }
  return Fail(Errorf("invalid UAPI peer key: %s", k));
}

void Device::Up() {
  {
    std::lock_guard lk(mu_);
    // Later calls return here, so no second set of loops starts. Each loop holds a strong pointer,
    // and the device lives until all three have ended.
    if (up_ || closed_) return;
    up_ = true;
  }
  auto self = shared_from_this();
  runtime::Spawn(opts_.ex, [self]() { return self->ReadLoop(); }, "wireguard read");
  runtime::Spawn(opts_.ex, [self]() { return self->WriteLoop(); }, "wireguard write");
  runtime::Spawn(opts_.ex, [self]() { return self->TickLoop(); }, "wireguard timers");
}

Status Device::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    outq_.clear();
  }
  // Closing the binding makes ReadLoop's receive fail, and the Notify posted below wakes WriteLoop
  // to see closed_.
  opts_.bind->Close();
  (void)opts_.stack->Close();
  auto self = shared_from_this();
  boost::asio::post(opts_.ex, [self] { self->out_ev_->Notify(); });
  return Ok();
}

void Device::Wake() {
  // Called on the executor (stack output, reader, ticker); IpcSet does not send.
  out_ev_->Notify();
}

// Draws random values until one is free and nonzero; zero stands for no pending handshake. The
// entry is made at once, so a caller that fails must erase it.
uint32_t Device::NewIndex(Peer* p) {
  for (;;) {
    uint32_t i;
    RandomBytes(reinterpret_cast<uint8_t*>(&i), sizeof i);
    if (i != 0 && !index_.count(i)) {
      index_[i] = p;
      return i;
    }
  }
}

// Keeps index_ in step with the sessions: a dropped session's index stops resolving and can be
// drawn again.
void Device::DropKeypair(std::optional<Keypair>& kp) {
  if (!kp) return;
  index_.erase(kp->local_index);
  kp.reset();
}

// Draws the lifetimes once per session, so they stay fixed while it lives; without settings the
// keypair's own values stand.
void Device::Adopt(Keypair& kp) const {
  if (obf_.rekey_after_time) kp.rekey_after = std::chrono::seconds(obf_.rekey_after_time->Draw());
  if (obf_.reject_after_time) kp.reject_after = std::chrono::seconds(obf_.reject_after_time->Draw());
}

clock::Duration Device::KeepaliveTimeout() const {
  return obf_.keepalive_timeout ? clock::Duration(std::chrono::seconds(obf_.keepalive_timeout->Draw()))
                                : clock::Duration(kKeepaliveTimeout);
}

clock::Duration Device::RekeyTimeout() const {
  return obf_.rekey_timeout ? clock::Duration(std::chrono::seconds(obf_.rekey_timeout->Draw()))
                            : clock::Duration(kRekeyTimeout);
}

bool Device::Usable(const Keypair& kp) const {
  return opts_.clock->Now() - kp.created < kp.reject_after &&
         kp.send_counter < ReplayWindow::kRejectAfterMessages;
}

// Longest prefix wins: a /24 beats a /0 for an address in both. Starting at -1 lets a /0 match; of
// equal lengths the first visited is kept.
Device::Peer* Device::Route(std::span<const uint8_t> packet) {
  auto dst = Destination(packet);
  if (!dst) return nullptr;
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& [_, p] : peers_) {
    for (const auto& pre : p->allowed) {
      if (pre.Bits() > best_bits && pre.Contains(*dst)) {
        best = p.get();
        best_bits = pre.Bits();
      }
    }
  }
  return best;
}

// Needs mu_. Without an endpoint, or with a full queue, the datagram is dropped and not counted.
void Device::SendToPeer(Peer& p, std::vector<uint8_t> d) {
  if (!p.endpoint || outq_.size() >= kMaxQueued) return;
  p.stats.tx_bytes += d.size();
  outq_.push_back({std::move(d), *p.endpoint});
}

// Starts a handshake, or with retry repeats the running one. Without retry it does nothing while
// one is in flight, so callers may ask freely; a repeat keeps the start time and attempt count.
void Device::Initiate(Peer& p, bool retry) {
  const auto now = opts_.clock->Now();
  if (!have_key_ || !p.endpoint) return;
  if (p.in_flight && !retry) return;
  if (!p.in_flight) {
    p.handshake_started = now;
    p.attempts = 0;
    p.max_attempts = obf_.max_handshake_attempts ? obf_.max_handshake_attempts->Draw() : 0;
  }
  // A new attempt replaces the pending index, so a late answer to the previous one no longer
  // resolves.
  if (p.hs.pending_index) index_.erase(p.hs.pending_index);
  uint32_t idx = NewIndex(&p);
  const auto wall = opts_.clock->WallNow();
  auto m = p.hs.CreateInitiation(idx, wall, now, obf_.TypeWord(kInitiation));
  p.in_flight = true;
  p.attempts++;
  p.handshake_sent = now;
  uint16_t jitter;
  RandomBytes(reinterpret_cast<uint8_t*>(&jitter), sizeof jitter);
  // Adds 0 to 333 ms, so that two ends starting together drift apart.
  p.retry_at = now + RekeyTimeout() + std::chrono::milliseconds(jitter % 334);
  p.last_sent = now;
  if (obf_.Active()) {
    for (auto& d : obf_.Preamble(wall)) SendToPeer(p, std::move(d));
    SendToPeer(p, obf_.WrapHandshake(kInitiation, m));
  } else {
    SendToPeer(p, std::vector<uint8_t>(m.begin(), m.end()));
  }
  if (opts_.log_verbose) opts_.log_verbose("sending handshake initiation");
}

// Seals one packet, empty for a keep-alive, and queues it; mu_ must be held and the caller wakes
// the writer. Without a usable session the packet is staged, pushing out the oldest at the limit,
// and a handshake is asked for.
void Device::SendData(Peer& p, std::span<const uint8_t> packet) {
  const auto now = opts_.clock->Now();
  if (!p.current || !Usable(*p.current)) {
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    Initiate(p);
    return;
  }
  auto& kp = *p.current;
  if (!obf_.Active()) {
    std::vector<uint8_t> out = Buffer(SealedSize(packet.size()));
    SealTransport(kp, packet, out.data());
    SendToPeer(p, std::move(out));
  } else {
    // Keep-alives stay empty: the receiver tells them by their length.
    const size_t extra = packet.empty() ? 0 : obf_.ContentPadding();
    const size_t pad = obf_.Padding(kTransport);
    std::vector<uint8_t> out = Buffer(pad + SealedSize(packet.size() + extra));
    SealTransport(kp, packet, out.data() + pad, extra);
    obf_.FinishTransport(out);
    SendToPeer(p, std::move(out));
  }
  p.last_sent = now;
  // Any datagram serves as the keep-alive that was owed.
  p.keepalive_due.reset();
  // Set by the first unanswered data packet and left alone by later ones, so steady sending cannot
  // postpone it; received transport data clears it, and otherwise Tick starts a handshake.
  if (!packet.empty() && !p.answer_due) p.answer_due = now + KeepaliveTimeout() + RekeyTimeout();
  // Only the initiator renews by age or count here, so both ends do not start at once.
  if (kp.initiator && (now - kp.created >= kp.rekey_after || kp.send_counter > kRekeyAfterMessages))
    Initiate(p);
}

std::vector<uint8_t> Device::Buffer(size_t n) {
  std::vector<uint8_t> b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b.resize(n);
  return b;
}

void Device::Flush(Peer& p) {
  if (p.staged.empty()) {
    SendData(p, {});  // a keep-alive confirms the session to the responder
    return;
  }
  // Moved out first, because SendData may stage a packet again while the loop runs.
  auto staged = std::move(p.staged);
  p.staged.clear();
  for (auto& s : staged) SendData(p, s);
}

void Device::OnOutgoing(std::span<const uint8_t> packet) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    Peer* p = Route(packet);
    if (!p) return;
    SendData(*p, packet);
  }
  Wake();
}

// Handles one received datagram under mu_. Anything malformed, unknown or unauthenticated is
// dropped without an answer; opened packets are added to to_stack as views into d, and replies go
// to outq_.
void Device::OnDatagram(std::span<uint8_t> d, const AddrPort& from,
                        std::vector<std::span<const uint8_t>>& to_stack) {
  std::optional<MessageView> v;
  if (obf_.Active()) {
    auto u = obf_.Unwrap(d);
    if (!u) return;
    d = u->msg;
    v = ReadMessageAs(u->type, d);
  } else {
    v = ReadMessage(d);
  }
  if (!v) return;
  const auto now = opts_.clock->Now();
  switch (v->type) {
    case kInitiation: {
      if (!have_key_ || !CheckMac1(self_, d)) return;
      auto in = Handshake::ConsumeInitiation(self_, d);
      if (!in) return;
      Peer* p = FindPeer(in->remote_static);
      if (!p) return;
      // Timestamps are big-endian, so byte order is time order; an equal one is rejected too.
      if (std::memcmp(in->timestamp.data(), p->hs.last_timestamp.data(), 12) <= 0) return;  // replay
      uint32_t idx = NewIndex(p);
      auto r = p->hs.CreateResponse(*in, idx, now, obf_.TypeWord(kResponse));
      if (!r) {
        index_.erase(idx);
        return;
      }
      // Stored only after the response was made, so a failed attempt can be repeated with the same
      // initiation.
      p->hs.last_timestamp = in->timestamp;
      DropKeypair(p->next);
      Adopt(r->second);
      // The new session waits in next: as responder the device keeps sending on current until the
      // initiator's first transport message proves it holds the keys.
      p->next = r->second;
      p->endpoint = from;
      p->last_received = now;
      p->last_sent = now;
      if (obf_.Active()) SendToPeer(*p, obf_.WrapHandshake(kResponse, r->first));
      else SendToPeer(*p, std::vector<uint8_t>(r->first.begin(), r->first.end()));
      return;
    }
    case kResponse: {
      if (!have_key_ || !CheckMac1(self_, d)) return;
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      Peer& p = *it->second;
      // The index may belong to an established session; only the pending handshake takes a
      // response.
      if (p.hs.pending_index != v->receiver) return;
      auto kp = p.hs.ConsumeResponse(d, now);
      if (!kp) return;
      Adopt(*kp);
      DropKeypair(p.next);
      DropKeypair(p.previous);
      // current becomes previous so that datagrams still under way on the old keys can be opened.
      p.previous = std::move(p.current);
      p.current = std::move(*kp);
      p.in_flight = false;
      p.rekey_requested = false;
      p.endpoint = from;
      p.last_received = now;
      p.stats.handshakes++;
      p.stats.last_handshake = now;
      if (opts_.log_verbose) opts_.log_verbose("received handshake response");
      Flush(p);
      return;
    }
    case kCookieReply: {
      if (obf_.CookiesDisabled()) return;
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      it->second->hs.ConsumeCookieReply(d, now);
      return;
    }
    case kTransport: {
      auto it = index_.find(v->receiver);
      if (it == index_.end()) return;
      Peer& p = *it->second;
      std::optional<Keypair>* slot = nullptr;
      for (auto* s : {&p.current, &p.next, &p.previous})
        if (*s && (*s)->local_index == v->receiver) slot = s;
      if (!slot) return;
      Keypair& kp = **slot;
      // Check is a cheap early test; Update marks the counter only after the datagram has
      // authenticated, so a forged one cannot use up a counter.
      if (now - kp.created >= kp.reject_after || !kp.replay.Check(v->counter)) return;
      uint8_t* body = d.data() + kTransportHeaderSize;
      auto n = OpenTransport(kp, d, body);
      if (!n || !kp.replay.Update(v->counter)) return;
      if (slot == &p.next) {  // the initiator used the new session: it is confirmed
        DropKeypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        // A moved-from optional is still engaged, so it is reset by hand; DropKeypair would remove
        // the index that current now uses.
        p.next.reset();
        p.stats.handshakes++;
        p.stats.last_handshake = now;
      }
      // Taken from authenticated datagrams, so a peer can change address.
      p.endpoint = from;
      p.last_received = now;
      p.answer_due.reset();
      p.stats.rx_bytes += d.size();
      Keypair& cur = p.current ? *p.current : kp;
      // Renews while the session still works: with a limit of 180 s and timeouts of 10 and 5 s
      // this starts at 165 s. rekey_requested limits it to one request until a response arrives.
      if (cur.initiator && !p.rekey_requested &&
          now - cur.created >= cur.reject_after - KeepaliveTimeout() - RekeyTimeout()) {
        p.rekey_requested = true;
        Initiate(p);
      }
      if (*n == 0) return;  // keep-alive
      // Owes the peer an answer: if nothing is sent before this time, Tick sends an empty packet.
      if (!p.keepalive_due) p.keepalive_due = now + KeepaliveTimeout();
      std::span<const uint8_t> packet(body, *n);
      // The packet's own length (the padding is not part of it).
      size_t len = 0;
      // IPv4 states the total length, IPv6 the length after its 40-byte header: 0x05 0xdc means
      // 1500 and 1540 bytes respectively.
      if ((body[0] >> 4) == 4 && *n >= 20) len = size_t(body[2]) << 8 | body[3];
      else if ((body[0] >> 4) == 6 && *n >= 40) len = 40 + (size_t(body[4]) << 8 | body[5]);
      if (len == 0 || len > *n) return;
      packet = packet.first(len);
      auto src = Source(packet);
      if (!src) return;
      bool allowed = false;
      // The inner source must lie in the peer's own prefixes, so one peer cannot send as another.
      for (const auto& pre : p.allowed) allowed = allowed || pre.Contains(*src);
      if (!allowed) return;
      to_stack.push_back(packet);
      return;
    }
  }
}

// Runs every peer's timers and needs mu_. The calls change index_ and outq_ but not peers_, so the
// iteration stays valid.
void Device::Tick() {
  const auto now = opts_.clock->Now();
  for (auto& [_, pp] : peers_) {
    Peer& p = *pp;
    if (p.in_flight && now >= p.retry_at) {
      // An attempt limit replaces the time limit when one was drawn; zero means the time limit
      // applies.
      const bool exhausted = p.max_attempts ? p.attempts >= p.max_attempts
                                            : now - p.handshake_started >= kRekeyAttemptTime;
      if (exhausted) {
        p.in_flight = false;
        // Giving up drops the waiting packets; the next one sent starts a fresh handshake.
        p.staged.clear();
        if (p.hs.pending_index) index_.erase(p.hs.pending_index);
        p.hs.pending_index = 0;
      } else {
        Initiate(p, true);
      }
    }
    if (p.keepalive_due && now >= *p.keepalive_due) {
      p.keepalive_due.reset();
      if (p.current && Usable(*p.current)) SendData(p, {});
    }
    // Persistent interval, in seconds since the last send; with no session this asks for a
    // handshake through SendData.
    if (p.keepalive > 0 && now - p.last_sent >= std::chrono::seconds(p.keepalive)) SendData(p, {});
    if (p.answer_due && now >= *p.answer_due) {
      p.answer_due.reset();
      Initiate(p);
    }
    // Sessions stay past their reject age, when they no longer carry data, and go at three times
    // it.
    for (auto* s : {&p.current, &p.previous, &p.next})
      if (*s && now - (*s)->created >= 3 * (*s)->reject_after) DropKeypair(*s);
  }
}

// A batch of datagrams is opened in the binding's buffers, and the packets go into the stack one
// after the other before the next batch: the stack answers a batch of segments with one
// acknowledgement, and a reader of a connection finds the batch's bytes together.
Task<void> Device::ReadLoop() {
  std::vector<std::span<const uint8_t>> to_stack;
  for (;;) {
    auto r = co_await opts_.bind->ReceiveBatch();
    if (!r) co_return;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      for (auto& d : *r) OnDatagram(d.data, d.addr, to_stack);
    }
    // Fed without mu_, because the stack may answer at once through OnOutgoing, which takes it.
    // The views point into the binding's buffers, so this must finish before the next
    // ReceiveBatch.
    for (auto& p : to_stack) opts_.stack->Input(p);
    to_stack.clear();
    Wake();
  }
}

// What queued since the last send leaves in one batch (in order); the buffers come back for
// the next datagrams.
Task<void> Device::WriteLoop() {
  std::vector<Outgoing> sending;
  std::vector<Bind::Datagram> views;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The previous batch has been handed over, so its buffers may return to spare_.
      for (auto& o : sending)
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(o.data));
      sending.clear();
      if (closed_) co_return;
      while (!outq_.empty() && sending.size() < Bind::kBatch) {
        sending.push_back(std::move(outq_.front()));
        outq_.pop_front();
      }
    }
    if (sending.empty()) {
      co_await out_ev_->Wait();
      continue;
    }
    views.clear();
    // Views point into sending, which must stay unchanged until SendBatch completes.
    for (auto& o : sending) views.push_back({std::span<uint8_t>(o.data), o.to});
    auto s = co_await opts_.bind->SendBatch(views);
    if (!s && opts_.log_error) opts_.log_error(s.error().Text());
  }
}

Task<void> Device::TickLoop() {
  for (;;) {
    (void)co_await opts_.clock->SleepUntil(opts_.clock->Now() + kTick);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      Tick();
    }
    Wake();
  }
}

}  // namespace orvane::transport::wireguard
