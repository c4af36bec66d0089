// KCP sessions over packet connections: a reliable byte stream (in stream mode) or message
// stream per conversation, with optional FEC and packet cipher below it.
//
// Datagram layout: [crypto header (with a cipher)] [FEC header (with FEC)] KCP segments.
//
// A client session (Dial) owns its packet connection and reads it itself. A listener reads one
// packet connection for all of its sessions, keyed by the sender's address; a datagram from a
// new address whose first segment is a well-formed KCP segment opens a session (a parity shard
// opens none). Both sides share one writer per packet connection; its queue is bounded and drops
// datagrams past the bound (KCP resends them).
//
// Everything of a session runs on its packet connection's executor; a session ends on Close, when
// its packet connection fails, or when a segment went unacknowledged dead-link times.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/fec.h"
#include "transport/kcp/kcp.h"

namespace orvane::transport::kcp {

using net::Task;

struct Options {
  clock::ClockPtr clock;
  BlockCryptPtr block;  // null: no crypto header
  int data_shards = 0;  // both above 0: FEC on
  int parity_shards = 0;
};

// "kcp: dead link": a segment went unacknowledged too many times.
const Error& ErrDeadLink();

class Transmitter;
class Listener;

class Session final : public net::Conn, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override;

  // Tuning (call on the session's executor before use, or at any time there).
  void SetStreamMode(bool on) { kcp_.SetStream(on); }
  void SetWriteDelay(bool on) { write_delay_ = on; }
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(uint32_t snd, uint32_t rcv) { kcp_.SetWindow(snd, rcv); }
  void SetMtu(uint32_t mtu) { kcp_.SetMtu(mtu); }
  void SetAckNoDelay(bool on) { ack_no_delay_ = on; }
  // Paces the session's datagrams (as sent, cipher and FEC included) to at most bytes_per_second
  // with bursts of 20 ms worth (at least one datagram); 0 sends them at once. Datagrams beyond
  // kMaxPaced waiting are dropped (KCP resends them).
  void SetRateLimit(uint64_t bytes_per_second);
  static constexpr size_t kMaxPaced = 4096;
  // Applies to the session's own socket (client sessions); false when it is not a UDP socket.
  bool SetDSCP(int dscp);
  bool SetReadBuffer(int bytes);
  bool SetWriteBuffer(int bytes);

  uint32_t Conv() const { return kcp_.Conv(); }
  const Kcp& Engine() const { return kcp_; }
  // Whether the session has ended (closed, socket failure, dead link).
  bool Ended() const { return closed_.load(); }
  Error Err() const { return err_; }

  // Conn
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

 private:
  friend class Listener;
  friend Result<std::shared_ptr<Session>> Dial(net::PacketConnPtr, net::NetAddrPtr, uint32_t,
                                               Options);
  Session(net::PacketConnPtr conn, std::shared_ptr<Transmitter> tx, net::NetAddrPtr remote,
          uint32_t conv, Options o, bool owns_conn);
  void Start();
  // A datagram from the peer (still sealed).
  void Deliver(std::span<uint8_t> datagram);
  void Output(std::span<uint8_t> datagram);
  // One sealed datagram to the peer, paced when a rate limit is set.
  void Emit(std::vector<uint8_t> pkt);
  Task<void> PaceLoop();
  void End(Error err);
  uint32_t NowMs() const;
  Task<void> UpdateLoop();
  Task<void> ReadLoop();
  Error Op(std::string_view op, const Error& e) const;

  net::Executor ex_;
  net::PacketConnPtr conn_;
  std::shared_ptr<Transmitter> tx_;
  net::NetAddrPtr remote_;
  Options opt_;
  bool owns_conn_;
  size_t header_size_;
  Kcp kcp_;
  std::unique_ptr<FecEncoder> fec_enc_;
  std::unique_ptr<FecDecoder> fec_dec_;
  bool write_delay_ = false;
  bool ack_no_delay_ = false;
  uint64_t rate_limit_ = 0;
  double tokens_ = 0;
  clock::TimePoint refilled_{};
  std::deque<std::vector<uint8_t>> paced_;
  bool pacing_ = false;
  clock::TimerPtr pace_timer_;
  net::Event read_ev_, write_ev_;
  net::OpDeadline rd_, wr_;
  clock::TimerPtr update_timer_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
  std::atomic<bool> closed_{false};
  Error err_;
  std::weak_ptr<Listener> listener_;
};
using SessionPtr = std::shared_ptr<Session>;

// Opens a client session to remote over conn (which it owns from now on).
Result<SessionPtr> Dial(net::PacketConnPtr conn, net::NetAddrPtr remote, uint32_t conv,
                        Options o);

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // Serves sessions on conn (which it does not own: Close leaves it open).
  static Result<std::shared_ptr<Listener>> Listen(net::PacketConnPtr conn, Options o);
  ~Listener();

  // The next new session; fails with "use of closed network connection" after Close, or with the
  // packet connection's error once reading it failed.
  Task<Result<SessionPtr>> Accept();
  Status Close();
  net::NetAddrPtr Addr() const { return conn_->LocalAddr(); }
  bool SetDSCP(int dscp);
  bool SetReadBuffer(int bytes);
  bool SetWriteBuffer(int bytes);
  size_t NumSessions() const { return sessions_.size(); }

 private:
  friend class Session;
  Listener(net::PacketConnPtr conn, Options o);
  Task<void> ReadLoop();
  void Remove(const std::string& key, const Session* s);

  net::Executor ex_;
  net::PacketConnPtr conn_;
  Options opt_;
  std::shared_ptr<Transmitter> tx_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  std::deque<SessionPtr> backlog_;
  net::Event accept_ev_;
  std::atomic<bool> closed_{false};
  Error err_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace orvane::transport::kcp
