// A user-space TCP/IP stack: IP packets in (Input, Write) and out (the output function, Read),
// TCP and UDP to the rest of the engine as ordinary connections.
//
// Two ways to use it:
//  - promiscuous (a TUN adapter): every TCP connection and UDP flow that arrives, to whatever
//    address, is accepted and handed to the Handler; echo requests are answered when the handler
//    says so;
//  - addressed (a VPN outbound): the stack owns its local prefixes, opens TCP connections and UDP
//    sockets from them (DialTCP, DialUDP, ListenUDP) and answers only what is sent to them.
//
// TCP: MSS from the MTU, window scaling, selective acknowledgement (sent for out-of-order data;
// as a sender, a scoreboard of what the peer holds drives fast recovery: duplicates are ACKs
// that report more held data, whatever their window, holes go again as the pipe of bytes still
// in the network allows, a lost repair goes again once data sent after it arrives, and a
// reduction every repair of which the peer reports as a duplicate (D-SACK) is taken back),
// a tail-loss probe after two round trips without acknowledgement, timestamps (RTT
// measurement), NewReno fast recovery without SACK, Reno, CUBIC or BBR (paced) congestion control, RTO with
// back-off (resending only what the scoreboard lacks), zero-window probes, keep-alive, half
// close, RST on a close with unread data. Segments larger than the MSS are taken (segmentation
// offload of a TUN adapter). An optional trace reports each sender once a second.
//
// Everything runs on the stack's executor. Connections may be used from any executor: an
// operation called elsewhere runs on the stack's and completes back on the caller's.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/netip/netip.h"
#include "component/ipstack/packet.h"

namespace orvane::component::ipstack {

using net::Executor;
using net::Task;
using netip::Prefix;

// kBbr and kBbr3: the model-based controllers (the first and the third version of BBR), which
// pace the sender.
enum class Congestion { kCubic, kReno, kBbr, kBbr3 };

struct Options {
  std::vector<Prefix> local_prefixes;  // addresses of the stack (required unless promiscuous)
  uint32_t mtu = 1500;
  Congestion congestion = Congestion::kCubic;
  bool promiscuous = false;
  bool keep_alive = true;
  clock::Duration keep_alive_idle = std::chrono::seconds(15);
  clock::Duration keep_alive_interval = std::chrono::seconds(15);
  int keep_alive_count = 9;
  clock::Duration udp_timeout = std::chrono::seconds(300);
  size_t send_buffer = 2 << 20;
  size_t recv_buffer = 2 << 20;
  // Zero: in-order data is acknowledged at the end of the executor turn that brought it. Else
  // the acknowledgement waits until delayed_ack_segments segments are unacknowledged, or this
  // long after the first of them: fewer packets towards a peer whose cost is per packet.
  clock::Duration delayed_ack{};
  int delayed_ack_segments = 4;
  // When set, every TCP connection that sends data reports its sender once a second: congestion
  // and peer windows, what is in flight, RTT, and what happened since the last line (for reading
  // a transfer's behaviour, e.g. at the debug level of a log).
  std::function<void(const std::string&)> sender_trace;
  clock::ClockPtr clock;  // required
};

// The TCP congestion control that an outbound's stack options select: on the "mips" stack the
// one named ("cubic", "reno", "bbr", "bbr3"; empty is CUBIC), on the other stack CUBIC whatever
// is named. The names are the validated, lower-case ones.
Congestion CongestionFor(std::string_view mode, std::string_view controller);

// The checks of a stack's construction: "mtu out of range", "IPv6 needs an mtu of 1280 or
// more", "no local address".
Status ValidateOptions(const Options& o);

// kForward: every echo request of the flow goes to Handler::ForwardPing, and replies come back
// through Stack::EchoReply.
enum class PingAction { kReply, kDrop, kForward };

// What a promiscuous stack reports; called on the stack's executor.
class Handler {
 public:
  virtual ~Handler() = default;
  // An established connection from src to dst (the stack plays dst).
  virtual void HandleTCP(net::ConnPtr conn, AddrPort src, AddrPort dst) = 0;
  // The first datagram of a flow from src: the flow reads every datagram src sends (with its
  // destination as the address) and writes replies to src from any address.
  virtual void HandleUDP(net::PacketConnPtr flow, AddrPort src, AddrPort dst) = 0;
  // An echo request from src to dst, once per new (src, dst, id) flow: answer it or drop it.
  virtual PingAction HandlePing(const Addr& src, const Addr& dst) = 0;
  // The same with the flow's identifier; what the stack calls. By default HandlePing.
  virtual PingAction HandlePingFlow(const Addr& src, const Addr& dst, uint16_t id) {
    return HandlePing(src, dst);
  }
  // One echo request of a flow HandlePing forwarded.
  virtual void ForwardPing(const Addr& src, const Addr& dst, uint16_t id, uint16_t seq,
                           std::span<const uint8_t> data) {}
};

class TcpConn;
class UdpSocket;

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static Result<std::shared_ptr<Stack>> New(Executor ex, Options o,
                                            std::shared_ptr<Handler> handler = nullptr);
  ~Stack();

  const Executor& GetExecutor() const { return ex_; }
  const Options& GetOptions() const { return opts_; }
  uint32_t MTU() const { return opts_.mtu; }
  static std::string Name() { return "velora user-space stack"; }
  static size_t BatchSize() { return 64; }

  // Where outgoing packets go (called on the executor); without one they queue for Read.
  void SetOutput(std::function<void(std::span<const uint8_t>)> out);
  // One incoming packet; on the executor. checksum_trusted: the TCP or UDP checksum is not
  // checked (the local system made the packet and left its checksum unfilled, as an adapter with
  // checksum offload does). A TCP segment may be larger than the MTU (segmentation offload).
  void Input(std::span<const uint8_t> packet, bool checksum_trusted = false);

  // Thread-safe batch forms: Write takes each buffer from offset on as one packet and returns
  // how many it took; Read waits for outgoing packets and copies up to BatchSize of them.
  Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset);
  Task<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset);

  // A TCP connection from a local address of remote's family and a free port.
  Task<Result<net::ConnPtr>> DialTCP(AddrPort remote);
  // An unconnected UDP socket on a local address (of family 4 or 6; 0: either) and a free port.
  Result<net::PacketConnPtr> ListenUDP(int family = 0);

  // Sends src an echo reply from `from` (the address it pinged); thread-safe.
  void EchoReply(const Addr& from, const Addr& src, uint16_t id, uint16_t seq,
                 std::span<const uint8_t> data);

  // Ends every connection and socket; Read and Write fail afterwards with "file already closed".
  Status Close();
  bool Closed() const { return closed_; }

  // Counters for tests and benchmarks.
  size_t TcpCount() const { return tcp_.size(); }
  // One line of state per connection, for test failure messages.
  std::string Debug() const;

 private:
  friend class TcpConn;
  friend class UdpSocket;
  struct Key {
    AddrPort local, remote;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.local.Hash() * 1000003u ^ k.remote.Hash(); }
  };

  Stack(Executor ex, Options o, std::shared_ptr<Handler> h);
  Task<Result<size_t>> ReadHere(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset);
  Task<Result<net::ConnPtr>> DialHere(AddrPort remote);
  void Emit(std::span<const uint8_t> packet);
  void InputTCP(const IPPacket& ip, bool checksum_trusted);
  void InputUDP(const IPPacket& ip, bool checksum_trusted);
  void InputICMP(const IPPacket& ip);
  void SendReset(const IPPacket& ip, const TcpSegment& s);
  bool IsLocal(const Addr& a) const;
  Addr LocalFor(const Addr& remote) const;
  uint16_t FreePort(bool tcp);
  void Remove(const Key& k, const TcpConn* c);
  void RemoveUdp(const AddrPort& key, const UdpSocket* s);

  Executor ex_;
  Options opts_;
  std::shared_ptr<Handler> handler_;
  std::function<void(std::span<const uint8_t>)> out_;
  std::unordered_map<Key, std::shared_ptr<TcpConn>, KeyHash> tcp_;
  // Promiscuous: flows by client address; addressed: sockets by local address and port.
  std::unordered_map<AddrPort, std::shared_ptr<UdpSocket>, std::hash<AddrPort>> udp_;
  std::map<std::tuple<Addr, Addr, uint16_t>, PingAction> pings_;
  std::deque<std::vector<uint8_t>> outq_;  // for Read when no output function is set
  std::unique_ptr<net::Event> outq_ev_;
  std::vector<uint8_t> scratch_;
  uint16_t next_port_ = 40000;
  uint32_t isn_seed_;
  bool closed_ = false;
};
using StackPtr = std::shared_ptr<Stack>;

// "file already closed".
const Error& ErrFileClosed();

}  // namespace orvane::component::ipstack
