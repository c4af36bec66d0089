// The Sudoku stream multiplexer: many byte streams over one carrier (a connection that has passed
// the Sudoku handshake). Frame: type (1), stream id (4), length (4), payload (at most 262,144
// bytes); types open (1, payload handed to the acceptor), data (2), close-write (3) and reset (4,
// reason text). Ids come from the client, 1, 2, 3, ..., never 0; an empty data frame on stream 0
// every 15 s keeps an idle carrier alive.
//
// The protocol has no window. A receiver keeps at most 4 MiB unread per stream and resets a stream
// whose sender goes beyond; a session keeps at most kMaxSessionQueuedBytes unread over all its
// streams and at most kMaxStreams streams (an open beyond that is reset "too many streams"), so a
// peer cannot make one session hold unbounded memory or tasks.
//
// Sessions and streams may be used from any task; the reader task of a session never waits on a
// write lock (resets it answers are sent from tasks of their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::sudoku::multiplex {

using net::ConnPtr;
using net::Task;

inline constexpr uint8_t kFrameOpen = 1;
inline constexpr uint8_t kFrameData = 2;
inline constexpr uint8_t kFrameCloseWrite = 3;
inline constexpr uint8_t kFrameReset = 4;
inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataChunk = 131072;
inline constexpr int64_t kMaxQueuedBytes = 4194304;
inline constexpr int64_t kMaxSessionQueuedBytes = 64 * 1048576;
inline constexpr size_t kMaxStreams = 1024;
inline constexpr size_t kAcceptQueue = 256;
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A change signal: fired and replaced on every change of the state it guards.
class ChangeSignal {
 public:
  // Both under the guarding lock; the latch Take gives is counted down after the lock is released.
  std::shared_ptr<async::Latch> Current() const { return l_; }
  std::shared_ptr<async::Latch> Take() { return std::exchange(l_, std::make_shared<async::Latch>(1)); }

 private:
  std::shared_ptr<async::Latch> l_ = std::make_shared<async::Latch>(1);
};

class Stream final : public net::Conn,
                     public net::wrap::WriteCloser,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(SessionPtr s, uint32_t id);
  net::Executor GetExecutor() const override;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  Task<Status> CloseWrite() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  // Streams have no deadlines.
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }
  uint32_t id() const { return id_; }

  // Session side.
  Status Enqueue(std::vector<uint8_t> payload);
  void CloseNoSend(Error cause);
  bool CloseRemoteWrite();
  int64_t QueuedBytes() const;

 private:
  Error ClosedErrLocked() const;

  SessionPtr session_;
  uint32_t id_;
  async::Mutex write_mu_;
  mutable std::mutex mu_;
  ChangeSignal changed_;
  bool closed_ = false, local_read_closed_ = false, local_write_closed_ = false,
       remote_write_closed_ = false;
  Error close_err_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t read_off_ = 0;
  int64_t queued_ = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Accepted {
  StreamPtr stream;
  std::vector<uint8_t> payload;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The carrier's executor runs the reader and keep-alive tasks.
  static Result<SessionPtr> NewClientSession(ConnPtr carrier, clock::ClockPtr clock);
  static Result<SessionPtr> NewServerSession(ConnPtr carrier, clock::ClockPtr clock);
  ~Session();

  Task<Result<StreamPtr>> OpenStream(std::span<const uint8_t> payload);
  Task<Result<Accepted>> AcceptStream();
  Status Close();
  bool IsClosed() const;
  std::shared_ptr<async::Latch> Done() const { return done_; }
  Error CloseErr() const;
  size_t StreamCount() const;
  int64_t SessionQueuedBytes() const { return session_queued_.load(); }

  // Stream side.
  Task<Status> SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  void RemoveStream(const Stream& s);
  void CloseWithError(Error cause);
  void SendResetLater(uint32_t id, std::string reason);
  const net::Executor& executor() const { return ex_; }
  // Unread bytes over all streams.
  bool ReserveQueued(int64_t n);
  void ReleaseQueued(int64_t n);
  // Test seam: the last id handed out.
  void SetNextIDForTest(uint32_t v) { next_id_ = v; }

 private:
  Session(ConnPtr carrier, clock::ClockPtr clock, bool server);
  void Start();
  Task<void> ReadLoop();
  Task<void> KeepAlive();
  Task<void> SendReset(uint32_t id, std::string reason);
  uint32_t NextStreamID();

  ConnPtr conn_;
  clock::ClockPtr clock_;
  net::Executor ex_;
  bool server_;
  async::Mutex write_mu_;
  mutable std::mutex streams_mu_;
  std::map<uint32_t, StreamPtr> streams_;
  uint32_t next_id_ = 0;
  std::shared_ptr<async::Channel<Accepted>> accept_;
  std::shared_ptr<async::Latch> done_ = std::make_shared<async::Latch>(1);
  bool closed_ = false;
  Error close_err_;
  std::atomic<int64_t> last_write_{0};
  // Ends the keep-alive task's waits when the session ends.
  context::Context life_;
  context::CancelFunc end_life_;
  std::atomic<int64_t> session_queued_{0};
};

// The text of a reset reason without surrounding spaces, tabs, CR and LF.
std::string TrimASCII(std::span<const uint8_t> b);

}  // namespace orvane::transport::sudoku::multiplex
