#include "listener/tun/ping.h"

#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/runtime/runtime.h"

namespace orvane::listener::tun {

namespace asio = boost::asio;
using Proto = asio::generic::datagram_protocol;
constexpr size_t kMaxFlows = 1024;

struct PingForwarder::Flow {
  explicit Flow(const net::Executor& ex) : socket(ex) {}
  Key key;
  Proto::socket socket;
  clock::TimerPtr timer;
  clock::TimePoint last{};
  bool closed = false;
  void Shut() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket.close(ec);
    if (timer) timer->Cancel();
  }
};

PingForwarder::PingForwarder(net::Executor ex, clock::ClockPtr clock, clock::Duration timeout,
                             ControlFn control, ReplyFn reply)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      timeout_(timeout),
      control_(std::move(control)),
      reply_(std::move(reply)) {}

PingForwarder::~PingForwarder() {
  for (auto& [k, f] : flows_) f->Shut();
}

Status PingForwarder::Open(const netip::Addr& src, const netip::Addr& dst, uint16_t id) {
  if (closed_) return Fail("ping forwarder closed");
  Key k{src, dst, id};
  if (flows_.count(k)) return Ok();
  // Each flow holds a socket: a flood of new identifiers must not take every descriptor.
  if (flows_.size() >= kMaxFlows) return Fail("too many ping flows");
  auto f = std::make_shared<Flow>(ex_);
  f->key = k;
  const bool v4 = dst.Is4();
  boost::system::error_code ec;
  const int family = v4 ? AF_INET : AF_INET6;
  const int protocol = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  f->socket.open(Proto(family, protocol), ec);
  if (ec) return Fail("open ping socket: " + ec.message());
  if (control_) {
    if (auto st = control_(f->socket.native_handle(), dst); !st) return Fail(st.error());
  }
  sockaddr_storage ss{};
  size_t len;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = dst.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = dst.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  f->socket.connect(Proto::endpoint(&ss, len), ec);
  if (ec) return Fail("connect ping socket: " + ec.message());
  f->last = clock_->Now();
  f->timer = clock_->NewTimer(ex_);
  flows_[k] = f;
  Expire(k, f);
  runtime::Spawn(ex_, Receive(f), "tun ping");
  return Ok();
}

void PingForwarder::Expire(const Key& k, const std::shared_ptr<Flow>& f) {
  f->timer->AsyncWait(f->last + timeout_, [self = weak_from_this(), k,
                                          w = std::weak_ptr<Flow>(f)](boost::system::error_code ec) {
    auto me = self.lock();
    auto flow = w.lock();
    if (ec || !me || !flow || flow->closed) return;
    if (me->clock_->Now() < flow->last + me->timeout_) {
      me->Expire(k, flow);
      return;
    }
    flow->Shut();
    auto it = me->flows_.find(k);
    if (it != me->flows_.end() && it->second == flow) me->flows_.erase(it);
  });
}

void PingForwarder::Send(const netip::Addr& src, const netip::Addr& dst, uint16_t id, uint16_t seq,
                         std::span<const uint8_t> data) {
  if (closed_) return;
  Key k{src, dst, id};
  auto it = flows_.find(k);
  if (it == flows_.end()) {
    if (!Open(src, dst, id)) return;
    it = flows_.find(k);
  }
  auto& f = it->second;
  f->last = clock_->Now();
  // The system fills in the identifier and the checksum.
  std::vector<uint8_t> msg(8 + data.size());
  msg[0] = dst.Is4() ? 8 : 128;
  msg[6] = static_cast<uint8_t>(seq >> 8);
  msg[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), msg.begin() + 8);
  boost::system::error_code ec;
  f->socket.send(asio::buffer(msg), 0, ec);  // a full socket drops the request, as a link would
}

net::Task<void> PingForwarder::Receive(std::shared_ptr<Flow> f) {
  std::vector<uint8_t> b(65536);
  const auto& [src, dst, id] = f->key;
  const uint8_t want = dst.Is4() ? 0 : 129;
  for (;;) {
    auto [ec, n] = co_await f->socket.async_receive(asio::buffer(b),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (n < 8 || b[0] != want || b[1] != 0) continue;
    auto self = weak_from_this().lock();
    if (!self || self->closed_ || f->closed) break;
    f->last = clock_->Now();
    uint16_t seq = static_cast<uint16_t>(b[6] << 8 | b[7]);
    reply_(dst, src, id, seq, std::span<const uint8_t>(b.data() + 8, n - 8));
  }
}

void PingForwarder::Close() {
  closed_ = true;
  auto flows = std::move(flows_);
  flows_.clear();
  for (auto& [k, f] : flows) f->Shut();
}

}  // namespace orvane::listener::tun
