// One ShadowQUIC connection's state, the same on both ends: the connection's own context, the
// 16-bit ids under which this end sends UDP packets, and the routing of every arriving UDP packet
// (in a QUIC datagram or on a unidirectional stream) to the association its sender registered
// for the id. StreamConn presents a bidirectional stream as the engine's connection.
//
// Threading: the QUIC connection and its streams are used on the connection's executor; the
// receive tasks run there, and the id tables are guarded by one lock so that any thread may
// allocate and release.
#pragma once

#include <atomic>
#include <bitset>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context/context.h"
#include "common/net/event.h"
#include "common/net/wrap/relay.h"
#include "transport/quic/api/quic.h"
#include "transport/shadowquic/wire.h"

namespace orvane::transport::shadowquic {

class Association;

// How many packets wait under an id that no control record has named yet.
inline constexpr size_t kMaxPendingPerID = 32;

// A packet on its way to an association: its payload (data from offset on, so that a datagram's
// buffer is handed over as it came) and the sender-side address.
struct ReceivedPacket {
  Bytes data;
  size_t offset = 0;
  net::NetAddrPtr addr;
  Addr socks;
  std::span<const uint8_t> Payload() const { return std::span<const uint8_t>(data).subspan(offset); }
};

struct RecvTarget {
  std::weak_ptr<Association> assoc;
  Addr addr;
  net::NetAddrPtr net;
};

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  // Starts the datagram loop and the unidirectional-stream accept loop on the connection's
  // executor.
  static std::shared_ptr<ConnState> New(quic::ConnectionPtr conn);
  ~ConnState();

  const quic::ConnectionPtr& Conn() const { return conn_; }
  net::Executor GetExecutor() const { return conn_->GetExecutor(); }
  const context::Context& Ctx() const { return ctx_; }
  // The state's context has ended (the connection ended, a receive loop failed, or it was closed).
  bool Closed() const { return ctx_.IsDone(); }
  void Cancel();
  // Ends the context, then closes the connection with the code and reason.
  Status CloseWithError(quic::ApplicationErrorCode code, std::string_view reason);

  // Ids in cyclic order from 0, unique among the live flows; every id in use:
  // ErrTooManyUDPContexts.
  Result<uint16_t> AllocSendID();
  void ReleaseSendIDs(std::span<const uint16_t> ids);

  // The peer's control record: id now names addr on association a; packets held for it go there.
  void StoreRecv(uint16_t id, const std::shared_ptr<Association>& a, const Addr& addr);
  // Drops the slots of ids whose target is a.
  void RemoveRecvIDs(const Association* a, std::span<const uint16_t> ids);
  // Waits (on the executor) until id has a target; the closed-connection error once the state ended.
  Task<Result<RecvTarget>> WaitRecvTarget(uint16_t id);
  // One packet for id: to its target, or held (at most kMaxPendingPerID, as copies) until one comes.
  void FeedDatagram(uint16_t id, Bytes datagram, size_t offset);

  // For tests: how many packets wait under id.
  size_t PendingCount(uint16_t id);

 private:
  explicit ConnState(quic::ConnectionPtr conn);
  Task<void> HandleDatagrams();
  Task<void> HandleUniStreams();
  Task<void> HandleUniStream(quic::ReceiveStreamPtr s);

  struct RecvSlot {
    std::optional<RecvTarget> target;
    std::deque<Bytes> pending;
  };

  quic::ConnectionPtr conn_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  context::Context::Registration on_done_;
  std::mutex mu_;
  uint16_t next_id_ = 0;
  std::bitset<65536> active_send_;
  size_t active_count_ = 0;
  std::map<uint16_t, RecvSlot> recv_;
  net::Event slots_changed_;  // on the executor: a slot got its target, or the state ended
};
using ConnStatePtr = std::shared_ptr<ConnState>;

// A bidirectional stream as the engine's connection. Close cuts a blocked write short (a write
// deadline in the past), cancels reading with code 0 and ends the sending side, once; every call
// returns the first result. Reads and writes run on the stream's executor. Dropping the wrapper leaves the stream as it is (an association goes
// on with the stream its request came on). CloseWrite ends the sending side alone (FIN after what
// was written), so that a half-closing relay still gets the answer.
class StreamConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  StreamConn(quic::StreamPtr s, net::NetAddrPtr laddr, net::NetAddrPtr raddr);
  ~StreamConn() override;
  // On the stream's executor (in place when the caller is there already): a relay on another
  // worker never touches the stream itself.
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> CloseWrite() override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return laddr_; }
  net::NetAddrPtr RemoteAddr() const override { return raddr_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  const quic::StreamPtr& Stream() const { return stream_; }

 private:
  quic::StreamPtr stream_;
  net::NetAddrPtr laddr_, raddr_;
  std::once_flag once_;
  Status close_result_;
};

}  // namespace orvane::transport::shadowquic
