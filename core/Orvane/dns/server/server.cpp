#include "dns/server/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>

#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "log/log.h"

#ifdef __linux__
#include <boost/asio/posix/stream_descriptor.hpp>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane::dns::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// The receive buffer of the portable UDP loop (Linux reads in batches instead).
[[maybe_unused]] constexpr size_t kMaxUdpRequest = 65535;
constexpr size_t kMaxTcpMessage = 65535;
constexpr int kUdpReceiveBuffer = 1 << 20;

#ifdef __linux__
boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// A UDP socket of one loop, kept as a plain descriptor instead of an asio socket: asio would put
// it in the loop's epoll set for good, and a socket with a waiter costs a wake-up call under a
// lock for every datagram queued to it (on the sender's side) and for every reply it sends (when
// the reply's buffer is freed), whether or not the loop waits. So the socket sits in an epoll
// set of its own, and only while its loop waits for queries; that set's descriptor is what the
// loop waits on. Opened before its loop starts, then used and closed on that loop only.
struct UdpSock {
  explicit UdpSock(const asio::any_io_executor& ex) : waiter(ex) {}
  ~UdpSock() { Close(); }
  UdpSock(const UdpSock&) = delete;
  UdpSock& operator=(const UdpSock&) = delete;

  const asio::any_io_executor& get_executor() { return waiter.get_executor(); }
  bool is_open() const { return fd >= 0; }
  // Puts the socket in the waiting set: readiness that is already there counts at once.
  boost::system::error_code Arm() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (::epoll_ctl(waiter.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) {
      return LastError();
    }
    return {};
  }
  void Disarm() { (void)::epoll_ctl(waiter.native_handle(), EPOLL_CTL_DEL, fd, nullptr); }
  // The socket (bound, non-blocking) and its waiting set, armed.
  boost::system::error_code Open(const udp::endpoint& ep, bool dual_stack, bool first) {
    fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return LastError();
    int one = 1, zero = 0;
    if (dual_stack) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    boost::system::error_code rec;
    // One socket per loop, sharing the port: SO_REUSEPORT alone, which the system grants only to
    // sockets of this user (SO_REUSEADDR would let any local user bind a share and take queries).
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) rec = LastError();
    if (rec && first) log::Warnln("Failed to Reuse UDP Address: %s", rec.message());
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return LastError();
    // Room for bursts while the loop is busy with earlier queries (the system caps it).
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return LastError();
    boost::system::error_code ec;
    waiter.assign(epfd, ec);
    if (ec) {
      ::close(epfd);
      return ec;
    }
    return Arm();
  }
  udp::endpoint LocalEndpoint(boost::system::error_code& ec) const {
    udp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0) {
      ec = LastError();
      return {};
    }
    local.resize(len);
    return local;
  }
  void SendTo(const Bytes& b, const udp::endpoint& to) const {
    // Non-blocking: a full send buffer drops the reply like a lost datagram.
    (void)::sendto(fd, b.data(), b.size(), MSG_DONTWAIT, to.data(),
                   static_cast<socklen_t>(to.size()));
  }
  // Ends a wait in progress (it completes with operation_aborted) and frees both descriptors.
  void Close() {
    boost::system::error_code ignored;
    waiter.close(ignored);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  asio::posix::stream_descriptor waiter;  // the waiting set's descriptor
  int fd = -1;
};
#else
struct UdpSock : udp::socket {
  using Base = udp::socket;
  using Base::Base;
  void SendTo(const Bytes& b, const udp::endpoint& to) {
    boost::system::error_code ec;
    // The socket is non-blocking: a full send buffer drops the reply like a lost datagram.
    send_to(asio::buffer(b), to, 0, ec);
  }
  void Close() {
    boost::system::error_code ec;
    close(ec);
  }
};
#endif
}  // namespace

struct Server::Running : std::enable_shared_from_this<Running> {
  explicit Running(const Options& o) : opts(o) {}
  Options opts;
  mutable std::mutex mu;  // service, sockets, connections
  ServicePtr service;
  std::vector<std::shared_ptr<UdpSock>> udp_socks;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<netip::AddrPort> udp_addr, tcp_addr;
  std::map<uint64_t, std::weak_ptr<tcp::socket>> conns;
  uint64_t next_conn = 0;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> inflight{0};
  std::atomic<size_t> tcp_conns{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> peak{0};

  // Bumped on every service swap, so that loops re-read the service only after a reload instead
  // of taking the lock for every query.
  std::atomic<uint64_t> service_gen{0};

  ServicePtr Service() const {
    std::lock_guard lk(mu);
    return service;
  }
  void SetService(ServicePtr s) {
    std::lock_guard lk(mu);
    service = std::move(s);
    service_gen.fetch_add(1);
  }

  // The service as one loop last saw it.
  struct LoopService {
    uint64_t gen = ~uint64_t{0};
    ServicePtr service;
  };
  const ServicePtr& Current(LoopService& ls) const {
    const uint64_t gen = service_gen.load();
    if (gen != ls.gen) {
      ls.service = Service();
      ls.gen = gen;
    }
    return ls.service;
  }

  // The wire form of the chain's answer; its failure becomes SERVFAIL.
  static Result<Bytes> Reply(const Msg& request, Result<Msg> res, bool udp_reply) {
    if (!res) return Pack(ServFailReply(request));
    auto packed = Pack(*res);
    // Most answers fit: only those that do not are cut and packed again.
    if (udp_reply && packed && packed->size() > RequestUdpSize(request)) {
      Truncate(*res, RequestUdpSize(request));
      packed = Pack(*res);
    }
    return packed;
  }

  // Answers one request through the chain, waiting where it must.
  Task<Result<Bytes>> Answer(ServicePtr service, const Msg& request, bool udp_reply) const {
    Result<Msg> res = Fail(ErrNoQuestion());
    if (service) res = co_await service->ServeMsg(context::Background(), request);
    co_return Reply(request, std::move(res), udp_reply);
  }

  Task<void> ServeDatagram(std::shared_ptr<UdpSock> sock, ServicePtr service, Msg request,
                           udp::endpoint from) {
    auto reply = co_await Answer(std::move(service), request, true);
    // On the socket's loop, where it is closed: open here means open while sending.
    if (reply && !stopped.load() && sock->is_open()) sock->SendTo(*reply, from);
    inflight.fetch_sub(1);
  }

  // One received query: answered at once into `replies` when the chain needs no waiting,
  // otherwise handed to a task of its own (or dropped when too many wait already).
  void OnDatagram(const std::shared_ptr<UdpSock>& sock, LoopService& ls,
                  const context::Context& bg, std::span<const uint8_t> data,
                  const udp::endpoint& from,
                  std::vector<std::pair<Bytes, udp::endpoint>>& replies) {
    auto request = Unpack(data);
    if (!request) return;  // not a DNS message: no answer
    const ServicePtr& service = Current(ls);
    if (!service) return;
    auto immediate = service->TryServeUdp(bg, *request);
    if (!immediate.wire.empty()) {
      replies.emplace_back(std::move(immediate.wire), from);
      return;
    }
    if (immediate.msg) {
      auto reply = Reply(*request, std::move(*immediate.msg), true);
      if (reply) replies.emplace_back(std::move(*reply), from);
      return;
    }
    const size_t now = inflight.fetch_add(1) + 1;
    if (now > opts.max_inflight) {
      inflight.fetch_sub(1);
      dropped.fetch_add(1);
      return;
    }
    uint64_t p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    runtime::Spawn(sock->get_executor(), ServeDatagram(sock, service, std::move(*request), from),
                   "dns server query");
  }

#ifdef __linux__
  // Reads every queued datagram in batches (recvmmsg) and sends the batch's immediate answers
  // in one call (sendmmsg): under load one wake-up and two system calls serve many queries.
  // After a batch's answers it reads again before it waits: the queries its clients send while
  // a batch is served are taken without a wait, so a busy socket costs a read that finds nothing
  // per wake-up instead of a wait (and the wake-up) per batch. Every so many batches read without
  // a wait it lets the loop's other tasks run. The socket is in its waiting set only from a read
  // that found the queue empty to the end of the wait that follows: putting it there reports
  // what arrived after that read at once, so no query waits for the next one.
  Task<void> UdpLoop(std::shared_ptr<UdpSock> sock) {
    auto self = shared_from_this();
    constexpr size_t kBatch = 32;
    constexpr size_t kSlot = 4096;  // a larger query comes truncated and gets no answer
    constexpr int kBatchesPerTurn = 64;
    std::vector<uint8_t> bufs(kBatch * kSlot);
    std::array<mmsghdr, kBatch> hdrs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_storage, kBatch> addrs{};
    std::vector<std::pair<Bytes, udp::endpoint>> replies;
    std::vector<mmsghdr> out_hdrs;
    std::vector<iovec> out_iovs;
    LoopService ls;
    // One background context per loop: making one per query would share its counter between
    // the loops' threads.
    const context::Context bg = context::Background();
    const int fd = sock->fd;
    for (;;) {
      auto [ec] = co_await sock->waiter.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
      if (stopped.load() || ec == asio::error::operation_aborted || !sock->is_open()) co_return;
      sock->Disarm();
      for (int turn = 1;; ++turn) {
        if (turn % kBatchesPerTurn == 0) {
          co_await asio::post(sock->get_executor(), asio::use_awaitable);
          if (stopped.load() || !sock->is_open()) co_return;
        }
        for (size_t i = 0; i < kBatch; ++i) {
          iovs[i] = {bufs.data() + i * kSlot, kSlot};
          hdrs[i].msg_hdr = {};
          hdrs[i].msg_hdr.msg_iov = &iovs[i];
          hdrs[i].msg_hdr.msg_iovlen = 1;
          hdrs[i].msg_hdr.msg_name = &addrs[i];
          hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        const int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // drained (or an error the next wait reports)
        replies.clear();
        for (int i = 0; i < n; ++i) {
          if (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          udp::endpoint from;
          const size_t namelen = hdrs[i].msg_hdr.msg_namelen;
          if (namelen == 0 || namelen > from.capacity()) continue;  // not an IP peer
          std::memcpy(from.data(), &addrs[i], namelen);
          from.resize(namelen);
          OnDatagram(sock, ls, bg,
                     std::span<const uint8_t>(bufs.data() + i * kSlot, hdrs[i].msg_len), from,
                     replies);
        }
        if (!replies.empty() && !stopped.load()) {
          out_hdrs.assign(replies.size(), mmsghdr{});
          out_iovs.resize(replies.size());
          for (size_t i = 0; i < replies.size(); ++i) {
            out_iovs[i] = {replies[i].first.data(), replies[i].first.size()};
            out_hdrs[i].msg_hdr.msg_iov = &out_iovs[i];
            out_hdrs[i].msg_hdr.msg_iovlen = 1;
            out_hdrs[i].msg_hdr.msg_name = replies[i].second.data();
            out_hdrs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(replies[i].second.size());
          }
          // A full send buffer drops the rest like lost datagrams.
          (void)::sendmmsg(fd, out_hdrs.data(), static_cast<unsigned>(out_hdrs.size()),
                           MSG_DONTWAIT);
        }
      }
      if (auto aec = sock->Arm()) {
        log::Errorln("DNS server(UDP) stops reading a socket: %s", aec.message());
        co_return;
      }
    }
  }
#else
  Task<void> UdpLoop(std::shared_ptr<UdpSock> sock) {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(kMaxUdpRequest);
    udp::endpoint from;
    LoopService ls;
    // One background context per loop: making one per query would share its counter between
    // the loops' threads.
    const context::Context bg = context::Background();
    std::vector<std::pair<Bytes, udp::endpoint>> replies;
    for (;;) {
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (stopped.load() || ec == asio::error::operation_aborted || !sock->is_open()) co_return;
      if (ec) continue;  // an ICMP error of an earlier reply, say
      replies.clear();
      OnDatagram(sock, ls, bg, std::span<const uint8_t>(buf.data(), n), from, replies);
      for (auto& [reply, to] : replies) sock->SendTo(reply, to);
    }
  }
#endif

  Task<void> TcpConn(std::shared_ptr<tcp::socket> sock, uint64_t id) {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(kMaxTcpMessage);
    auto timer = opts.clock->NewTimer(sock->get_executor());
    for (;;) {
      uint8_t len_bytes[2];
      auto read_len =
          asio::async_read(*sock, asio::buffer(len_bytes, 2), asio::as_tuple(asio::use_awaitable));
      auto idle = timer->Wait(opts.clock->Now() + opts.tcp_idle);
      auto first = co_await (std::move(read_len) || std::move(idle));
      if (first.index() != 0) break;  // idle too long
      auto [ec, n] = std::get<0>(first);
      if (ec || n != 2) break;
      const size_t len = (size_t(len_bytes[0]) << 8) | len_bytes[1];
      auto [ec2, n2] = co_await asio::async_read(*sock, asio::buffer(buf.data(), len),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec2 || n2 != len) break;
      auto request = Unpack(std::span<const uint8_t>(buf.data(), len));
      if (!request) break;  // a stream that carries no DNS is not worth reading further
      ServicePtr service = Service();
      auto reply = co_await Answer(std::move(service), *request, false);
      if (!reply || reply->size() > 0xffff) break;
      std::vector<uint8_t> out(reply->size() + 2);
      out[0] = static_cast<uint8_t>(reply->size() >> 8);
      out[1] = static_cast<uint8_t>(reply->size());
      std::copy(reply->begin(), reply->end(), out.begin() + 2);
      auto [ec3, n3] =
          co_await asio::async_write(*sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec3) break;
    }
    boost::system::error_code ignored;
    sock->close(ignored);
    {
      std::lock_guard lk(mu);
      conns.erase(id);
    }
    tcp_conns.fetch_sub(1);
  }

  Task<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc) {
    auto self = shared_from_this();
    size_t next = 0;
    for (;;) {
      auto ex = opts.executors[next++ % opts.executors.size()];
      auto [ec, s] = co_await acc->async_accept(ex, asio::as_tuple(asio::use_awaitable));
      if (stopped.load() || ec == asio::error::operation_aborted || !acc->is_open()) co_return;
      if (ec) continue;
      if (tcp_conns.fetch_add(1) >= opts.max_tcp_conns) {
        tcp_conns.fetch_sub(1);
        continue;  // the socket closes as it goes out of scope
      }
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      uint64_t id;
      {
        std::lock_guard lk(mu);
        id = ++next_conn;
        conns[id] = sock;
      }
      runtime::Spawn(ex, TcpConn(sock, id), "dns server tcp");
    }
  }

  // Closes every socket on its own loop and waits until that is done, so the address is free
  // when this returns.
  void Close() {
    stopped.store(true);
    std::vector<std::future<void>> done;
    auto close_on = [&done](const asio::any_io_executor& ex, std::function<void()> fn) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::dispatch(ex, [p, fn = std::move(fn)] {
        fn();
        p->set_value();
      });
    };
    std::vector<std::shared_ptr<UdpSock>> u;
    std::shared_ptr<tcp::acceptor> a;
    std::vector<std::shared_ptr<tcp::socket>> c;
    {
      std::lock_guard lk(mu);
      u.swap(udp_socks);
      a.swap(acceptor);
      for (auto& [id, w] : conns) {
        if (auto s = w.lock()) c.push_back(s);
      }
      service.reset();
    }
    for (auto& s : u) close_on(s->get_executor(), [s] { s->Close(); });
    if (a) {
      close_on(a->get_executor(), [a] {
        boost::system::error_code ec;
        a->close(ec);
      });
    }
    for (auto& s : c) {
      close_on(s->get_executor(), [s] {
        boost::system::error_code ec;
        s->close(ec);
      });
    }
    for (auto& f : done) f.wait();
  }
};

Server::Server(Options o) : opts_(std::move(o)) {
  opts_.clock = clock::Require(std::move(opts_.clock), "dns server");
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (running_) running_->Close();
  running_.reset();
  address_.clear();
}

std::optional<netip::AddrPort> Server::UDPAddr() const {
  if (!running_) return std::nullopt;
  std::lock_guard lk(running_->mu);
  return running_->udp_addr;
}
std::optional<netip::AddrPort> Server::TCPAddr() const {
  if (!running_) return std::nullopt;
  std::lock_guard lk(running_->mu);
  return running_->tcp_addr;
}
uint64_t Server::Dropped() const { return running_ ? running_->dropped.load() : 0; }
uint64_t Server::PeakInflight() const { return running_ ? running_->peak.load() : 0; }

void Server::ReCreateServer(const std::string& address, ServicePtr service) {
  if (!address.empty() && address == address_ && service && running_) {
    running_->SetService(std::move(service));
    return;
  }
  Stop();
  if (address.empty() || !service || opts_.executors.empty()) return;
  auto hp = netip::SplitHostPort(address);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error().Text());
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  netip::Addr ip;
  if (hp->host.empty()) {
    ip = netip::IPv6Unspecified();
  } else if (hp->host == "localhost") {
    ip = netip::MustParseAddr("127.0.0.1");
  } else if (auto parsed = netip::ParseAddr(hp->host)) {
    ip = *parsed;
  } else {
    log::Errorln("Start DNS server error: %s", parsed.error().Text());
    return;
  }
  uint16_t port = 0;
  try {
    const unsigned long p = std::stoul(hp->port);
    if (p > 65535) throw std::out_of_range("port");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    log::Errorln("Start DNS server error: %s", "address " + address + ": invalid port");
    return;
  }
  address_ = address;
  auto run = std::make_shared<Running>(opts_);
  run->service = std::move(service);
  running_ = run;
  const netip::AddrPort bind_at(ip, port);

  // UDP: one socket per loop on the same port.
  for (size_t i = 0; i < opts_.executors.size(); ++i) {
    auto sock = std::make_shared<UdpSock>(opts_.executors[i]);
    boost::system::error_code ec;
    const auto ep = bind_at.ToUdp();
#ifdef __linux__
    ec = sock->Open(ep, ep.address().is_v6() && ip.IsUnspecified(), i == 0);
#else
    sock->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && ip.IsUnspecified()) {
      sock->set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    }
    if (!ec) {
      boost::system::error_code rec;
      int one = 1;
      if (::setsockopt(sock->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        rec = boost::system::error_code(errno, boost::system::system_category());
      }
      if (rec && i == 0) log::Warnln("Failed to Reuse UDP Address: %s", rec.message());
      sock->bind(ep, ec);
    }
    if (!ec) sock->non_blocking(true, ec);
    if (!ec) {
      // Room for bursts while the loop is busy with earlier queries (the system caps it).
      boost::system::error_code ignored;
      sock->set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ignored);
    }
#endif
    if (ec) {
      sock->Close();
      if (i == 0) {
        log::Errorln("Start DNS server(UDP) error: %s", ec.message());
        break;
      }
      continue;  // fewer sockets on this port; the first one serves
    }
    if (i == 0) {
#ifdef __linux__
      auto local = netip::AddrPort::FromUdp(sock->LocalEndpoint(ec));
#else
      auto local = netip::AddrPort::FromUdp(sock->local_endpoint(ec));
#endif
      log::Infoln("DNS server(UDP) listening at: %s", local.String());
      std::lock_guard lk(run->mu);
      run->udp_addr = local;
    }
    {
      std::lock_guard lk(run->mu);
      run->udp_socks.push_back(sock);
    }
    runtime::Spawn(opts_.executors[i], run->UdpLoop(sock), "dns server udp");
  }

  // TCP.
  {
    auto acc = std::make_shared<tcp::acceptor>(opts_.executors[0]);
    boost::system::error_code ec;
    const auto ep = bind_at.ToTcp();
    acc->open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && ip.IsUnspecified()) {
      acc->set_option(asio::ip::v6_only(false), ec);
      ec.clear();
    }
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log::Errorln("Start DNS server(TCP) error: %s", ec.message());
    } else {
      auto local = netip::AddrPort::FromTcp(acc->local_endpoint(ec));
      log::Infoln("DNS server(TCP) listening at: %s", local.String());
      {
        std::lock_guard lk(run->mu);
        run->acceptor = acc;
        run->tcp_addr = local;
      }
      runtime::Spawn(opts_.executors[0], run->AcceptLoop(acc), "dns server tcp accept");
    }
  }
}

}  // namespace orvane::dns::server
