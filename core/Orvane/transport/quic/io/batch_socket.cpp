#include "transport/quic/io/batch_socket.h"

#include <netinet/udp.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>

namespace orvane::transport::quic::io {

namespace {
// Receive buffers: with coalescing a few of the largest datagram there is, without it one
// ordinary datagram each.
constexpr size_t kGroBuffers = 2, kGroBufferSize = 65536;
constexpr size_t kPlainBuffers = 32, kPlainBufferSize = 2048;
}  // namespace

bool SocketAddress::operator==(const SocketAddress& o) const {
  // The family, address and port (and an IPv6 scope), not whatever else the structure holds.
  if (storage.ss_family != o.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(o.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(o.storage);
    return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
           std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
  }
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

netip::AddrPort SocketAddress::ToAddrPort() const {
  boost::asio::ip::udp::endpoint ep;
  if (len == 0 || len > ep.capacity()) return {};
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return netip::AddrPort::FromUdp(ep);
}

SocketAddress SocketAddress::From(const netip::AddrPort& addr, bool ipv6_socket) {
  auto ep = addr.ToUdp();
  if (ep.address().is_v4() && ipv6_socket) {
    ep = boost::asio::ip::udp::endpoint(
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4()),
        ep.port());
  }
  SocketAddress s;
  s.len = static_cast<socklen_t>(ep.size());
  std::memcpy(&s.storage, ep.data(), s.len);
  return s;
}

SendBatch::SendBatch(size_t max_segments)
    : max_segments_(std::clamp<size_t>(max_segments, 1, kMaxSegments)) {}

bool SendBatch::Fits(size_t n) const {
  if (count_ == 0) return n <= kMaxBatchBytes;
  // A batch ends with a shorter datagram, at the segment limit, and before a longer datagram or
  // one that would overrun the largest send.
  return !closed_ && count_ < max_segments_ && n <= segment_ && used_ + n <= kMaxBatchBytes;
}

bool SendBatch::HasRoom(size_t n) const {
  return count_ == 0 || (!closed_ && count_ < max_segments_ && used_ + n <= kMaxBatchBytes);
}

std::span<uint8_t> SendBatch::Room(size_t n) {
  if (buf_.empty()) buf_.resize(kMaxBatchBytes);  // made by the first send, kept from then on
  return std::span(buf_).subspan(used_, std::min(n, buf_.size() - used_));
}

bool SendBatch::Commit(size_t n) {
  if (n == 0 || !Fits(n)) return false;
  if (count_ == 0) {
    segment_ = n;
  } else if (n < segment_) {
    closed_ = true;
  }
  used_ += n;
  ++count_;
  return true;
}

void SendBatch::Append(std::span<const uint8_t> d) {
  if (d.empty()) return;
  if (count_ == 0) {
    segment_ = d.size();
  } else if (d.size() < segment_) {
    closed_ = true;
  }
  if (buf_.empty()) buf_.resize(kMaxBatchBytes);
  std::memcpy(buf_.data() + used_, d.data(), d.size());
  used_ += d.size();
  ++count_;
}

std::span<const uint8_t> SendBatch::Datagram(size_t i) const {
  const size_t at = i * segment_;
  return std::span(buf_).subspan(at, std::min(segment_, used_ - at));
}

std::span<uint8_t> SendBatch::MutableDatagram(size_t i) {
  const size_t at = i * segment_;
  return std::span(buf_).subspan(at, std::min(segment_, used_ - at));
}

void SendBatch::DropFront(size_t n) {
  if (n >= count_) {
    Clear();
    return;
  }
  const size_t bytes = n * segment_;
  std::memmove(buf_.data(), buf_.data() + bytes, used_ - bytes);
  used_ -= bytes;
  count_ -= n;
}

void SendBatch::Clear() {
  used_ = count_ = segment_ = 0;
  closed_ = false;
}

const SystemCalls& SystemCalls::Kernel() {
  static const SystemCalls calls{
      [](int fd, const msghdr* m, int flags) { return ::sendmsg(fd, m, flags); },
      [](int fd, mmsghdr* m, unsigned n, int flags) { return ::sendmmsg(fd, m, n, flags); },
      [](int fd, mmsghdr* m, unsigned n, int flags, timespec* t) {
        return ::recvmmsg(fd, m, n, flags, t);
      },
      [](int fd, int level, int name, const void* v, socklen_t len) {
        return ::setsockopt(fd, level, name, v, len);
      },
      [](int fd, int level, int name, void* v, socklen_t* len) {
        return ::getsockopt(fd, level, name, v, len);
      }};
  return calls;
}

BatchSocket::BatchSocket(int fd, Offload want, const SystemCalls& calls) : fd_(fd), calls_(calls) {
  // Segmentation offload is there when the kernel knows the option; coalescing when it takes it.
  if (want.gso) {
    int v = 0;
    socklen_t len = sizeof(v);
    offload_.gso = calls_.getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  }
  if (want.gro) {
    const int on = 1;
    offload_.gro = calls_.setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  }
}

void BatchSocket::PrepareReceive() {
  rx_count_ = offload_.gro ? kGroBuffers : kPlainBuffers;
  rx_size_ = offload_.gro ? kGroBufferSize : kPlainBufferSize;
  rx_.resize(rx_count_ * rx_size_);
  rx_msgs_.resize(rx_count_);
  rx_iov_.resize(rx_count_);
  rx_from_.resize(rx_count_);
  rx_control_.resize(rx_count_);
}

BatchSocket::Outcome BatchSocket::Send(SendBatch& batch, const SocketAddress& to, int* err) {
  if (batch.Empty()) return Outcome::kDone;
  if (batch.Count() == 1 || !offload_.gso) return SendEach(batch, to, err);
  auto bytes = batch.Bytes();
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  m.msg_namelen = to.len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control.data();
  m.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(batch.SegmentSize());
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  for (;;) {
    ++send_calls_;
    if (calls_.sendmsg(fd_, &m, MSG_DONTWAIT) >= 0) {
      batch.Clear();
      return Outcome::kDone;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::kWouldBlock;
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // The device (or the kernel) cannot segment: every later send goes datagram by datagram.
      offload_.gso = false;
      return SendEach(batch, to, err);
    }
    *err = errno;
    batch.Clear();
    return Outcome::kError;
  }
}

BatchSocket::Outcome BatchSocket::SendEach(SendBatch& batch, const SocketAddress& to, int* err) {
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::array<iovec, kMaxSegments> iov{};
  while (!batch.Empty()) {
    const size_t n = batch.Count();
    for (size_t i = 0; i < n; ++i) {
      auto d = batch.Datagram(i);
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.storage);
      msgs[i].msg_hdr.msg_namelen = to.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    ++send_calls_;
    const int sent = calls_.sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      batch.DropFront(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kWouldBlock;
    *err = sent < 0 ? errno : EIO;
    batch.Clear();
    return Outcome::kError;
  }
  return Outcome::kDone;
}

int BatchSocket::Receive(const std::function<void(std::span<uint8_t>, const SocketAddress&)>& f,
                         int* err) {
  if (rx_.empty()) PrepareReceive();
  for (size_t i = 0; i < rx_count_; ++i) {
    rx_iov_[i] = {rx_.data() + i * rx_size_, rx_size_};
    rx_msgs_[i] = {};
    msghdr& h = rx_msgs_[i].msg_hdr;
    h.msg_name = &rx_from_[i].storage;
    h.msg_namelen = sizeof(rx_from_[i].storage);
    h.msg_iov = &rx_iov_[i];
    h.msg_iovlen = 1;
    if (offload_.gro) {
      h.msg_control = rx_control_[i].data();
      h.msg_controllen = rx_control_[i].size();
    }
  }
  int got;
  do {
    ++receive_calls_;
    got = calls_.recvmmsg(fd_, rx_msgs_.data(), static_cast<unsigned>(rx_count_), MSG_DONTWAIT,
                          nullptr);
  } while (got < 0 && errno == EINTR);
  *err = 0;
  if (got < 0) {
    *err = errno;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  int datagrams = 0;
  for (int i = 0; i < got; ++i) {
    msghdr& h = rx_msgs_[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram QUIC sends here
    rx_from_[i].len = h.msg_namelen;
    size_t segment = 0;
    if (offload_.gro) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          segment = v > 0 ? static_cast<size_t>(v) : 0;
        }
      }
    }
    ForEachSegment(std::span(rx_.data() + static_cast<size_t>(i) * rx_size_, rx_msgs_[i].msg_len),
                   segment, [&](std::span<uint8_t> d) {
                     ++datagrams;
                     f(d, rx_from_[i]);
                   });
  }
  return datagrams;
}

}  // namespace orvane::transport::quic::io
