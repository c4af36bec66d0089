// Batched datagram I/O for QUIC on a UDP socket: a run of datagrams to one address leaves in one
// system call (segmentation offload, UDP_SEGMENT: equal segments, the last one shorter or equal;
// where the kernel lacks it, one sendmmsg), and a read takes what is queued in one call (receive
// coalescing, UDP_GRO, split again by the segment size the kernel reports; where the kernel lacks
// it, recvmmsg of up to 32 datagrams). The socket is non-blocking: a call that would block says
// so and the caller waits for the socket to be ready. Nothing here owns the descriptor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/netip/netip.h"

namespace orvane::transport::quic::io {

// What one send may carry: the kernel's segment limit and a datagram's largest payload.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxBatchBytes = 65000;

// A socket address that a send goes to or a receive came from.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  bool operator==(const SocketAddress& o) const;
  // The peer as an address and port (IPv4-mapped IPv6 addresses stay as they are).
  netip::AddrPort ToAddrPort() const;
  // addr as the socket sends to it: an IPv4 peer through its mapped form on an IPv6 socket.
  static SocketAddress From(const netip::AddrPort& addr, bool ipv6_socket);
};

// Datagrams gathered for one send to one address, in one buffer: every datagram has the size of
// the first but the last, which may be shorter (a shorter datagram ends the batch).
class SendBatch {
 public:
  explicit SendBatch(size_t max_segments = kMaxSegments);
  // Whether datagram d may still join; if not, the batch goes first.
  bool Fits(size_t n) const;
  // Whether any datagram of up to n bytes could still join, whatever its size.
  bool HasRoom(size_t n) const;
  void Append(std::span<const uint8_t> d);
  // Or built in place: Room(n) is where the next datagram of up to n bytes goes (HasRoom(n) must
  // hold), and Commit(size) takes it in when it Fits; otherwise it stays outside the batch, in
  // the bytes Room returned, until the batch changes.
  std::span<uint8_t> Room(size_t n);
  bool Commit(size_t n);

  bool Empty() const { return count_ == 0; }
  size_t Count() const { return count_; }
  size_t SegmentSize() const { return segment_; }
  std::span<const uint8_t> Bytes() const { return {buf_.data(), used_}; }
  std::span<const uint8_t> Datagram(size_t i) const;
  // The same, to change in place (a codec's encoding before the send).
  std::span<uint8_t> MutableDatagram(size_t i);
  // Drops the first n datagrams (they were sent).
  void DropFront(size_t n);
  void Clear();

 private:
  std::vector<uint8_t> buf_;
  size_t max_segments_;
  size_t used_ = 0, count_ = 0, segment_ = 0;
  bool closed_ = false;  // the last datagram was shorter than the segment: the batch is complete
};

// Calls f(datagram) for each datagram in a coalesced receive of `segment`-byte segments (the last
// one may be shorter); a segment of 0 means one datagram.
template <class F>
void ForEachSegment(std::span<uint8_t> data, size_t segment, F&& f) {
  if (segment == 0 || segment >= data.size()) {
    if (!data.empty()) f(data);
    return;
  }
  for (size_t at = 0; at < data.size(); at += segment) {
    f(data.subspan(at, std::min(segment, data.size() - at)));
  }
}

struct Offload {
  bool gso = false;  // sends carry several segments (UDP_SEGMENT)
  bool gro = false;  // receives may carry several segments (UDP_GRO)
};

// The system calls the socket makes, replaceable so that tests can play a kernel without offload
// or one whose segmented sends fail.
struct SystemCalls {
  std::function<ssize_t(int, const msghdr*, int)> sendmsg;
  std::function<int(int, mmsghdr*, unsigned, int)> sendmmsg;
  std::function<int(int, mmsghdr*, unsigned, int, timespec*)> recvmmsg;
  std::function<int(int, int, int, const void*, socklen_t)> setsockopt;
  std::function<int(int, int, int, void*, socklen_t*)> getsockopt;
  static const SystemCalls& Kernel();
};

class BatchSocket {
 public:
  // fd stays the caller's. want says which offloads to use where the kernel has them; without
  // segmentation sends go one datagram per message through sendmmsg, without coalescing receives
  // through recvmmsg. Only the socket's one reader may ask for coalescing (it changes what every
  // read on the descriptor returns).
  BatchSocket(int fd, Offload want, const SystemCalls& calls = SystemCalls::Kernel());
  Offload Offloads() const { return offload_; }

  enum class Outcome { kDone, kWouldBlock, kError };
  // Sends the batch to `to`; what was sent leaves the batch (all of it on kDone). kWouldBlock: the
  // rest waits for the socket to be writable. kError: *err holds errno and the batch is dropped
  // (a datagram the network refuses is as good as lost; QUIC sends it again).
  Outcome Send(SendBatch& batch, const SocketAddress& to, int* err);

  // Reads what is queued (one call) and hands each datagram to f(datagram, from); returns how
  // many datagrams came: 0 with *err = EAGAIN when nothing was queued, -1 on another error.
  int Receive(const std::function<void(std::span<uint8_t>, const SocketAddress&)>& f, int* err);

  // Counters: system calls made, for tests and benchmarks.
  uint64_t SendCalls() const { return send_calls_; }
  uint64_t ReceiveCalls() const { return receive_calls_; }

 private:
  Outcome SendEach(SendBatch& batch, const SocketAddress& to, int* err);

  int fd_;
  const SystemCalls& calls_;
  Offload offload_;
  void PrepareReceive();
  std::vector<uint8_t> rx_;  // the receive buffers, one after another (made by the first read)
  size_t rx_count_ = 0, rx_size_ = 0;
  std::vector<mmsghdr> rx_msgs_;
  std::vector<iovec> rx_iov_;
  std::vector<SocketAddress> rx_from_;
  std::vector<std::array<uint8_t, 64>> rx_control_;
  uint64_t send_calls_ = 0, receive_calls_ = 0;
};

}  // namespace orvane::transport::quic::io
