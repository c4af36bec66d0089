// AnyTLS sessions: many byte streams multiplexed over one authenticated carrier connection.
//
// Frames: a 7-byte head (command, stream id 32-bit big-endian, data length 16-bit big-endian) and
// the data. A client session holds back its settings and first SYN until the first stream's first
// data, so all three leave as one packet, and cuts and pads its first writes by the padding scheme.
// A server session answers settings (sending its scheme when the client's digest differs) and
// hands every new stream to its handler.
//
// A session lives on its carrier's executor: every stream operation runs there (Close and the
// deadline setters may be called from any thread; they hop onto it). One task reads the carrier.
// Received data waits in the stream it belongs to, up to kStreamBuffer bytes per stream and
// kSessionBuffer bytes for the whole session; at either limit the reader stops taking frames
// until the reader of the full stream makes room. A stream that takes nothing for kStallLimit while
// the session waits for it is closed (a FIN goes to the peer), so one stalled stream holds the
// others back for that long at most. Between frames, once nothing read ahead is left, the
// session waits for its carrier to become readable without a buffer (when the carrier can), and a
// relay waits for a quiet stream's bytes without one (Stream is a ReadWaiter). What an idle
// connection keeps is kept small: the loop's own coroutine frame holds no frame's state, a quiet
// stream's readers wait in a list (no timer, no buffer), and a reader on another executor leaves
// a watcher with the stream instead of a task on the session's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async.h"
#include "common/async/wait_list.h"
#include "common/bufpool/bufpool.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "transport/anytls/padding.h"

namespace orvane::transport::anytls {

using net::Task;

enum Command : uint8_t {
  kCmdWaste = 0,
  kCmdSYN = 1,
  kCmdPSH = 2,
  kCmdFIN = 3,
  kCmdSettings = 4,
  kCmdAlert = 5,
  kCmdUpdatePaddingScheme = 6,
  kCmdSYNACK = 7,
  kCmdHeartRequest = 8,
  kCmdHeartResponse = 9,
  kCmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
inline constexpr size_t kStreamBuffer = 1 << 20;
inline constexpr size_t kSessionBuffer = 8 << 20;
inline constexpr std::chrono::seconds kStallLimit{10};
inline constexpr std::chrono::seconds kControlWriteTimeout{5};
inline constexpr std::chrono::seconds kSynAckTimeout{3};

// "client did not send its settings"
inline constexpr std::string_view kNoSettingsAlert = "client did not send its settings";

// Appends one frame (head and data) to out.
void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);

// "anytls: stream stalled": the stream held its buffer full for the stall limit.
const Error& ErrStreamStalled();

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

struct SessionOptions {
  bool client = false;
  PaddingHolderPtr padding;
  std::string client_metadata;  // client: "client" of the settings
  clock::ClockPtr clock;
  // Server: runs each new stream (in a task of its own); the stream is closed after it returns.
  std::function<Task<void>(StreamPtr)> on_new_stream;
  size_t stream_buffer = kStreamBuffer;
  size_t session_buffer = kSessionBuffer;
  clock::Duration stall_limit = kStallLimit;
};

class Stream final : public net::Conn,
                     public net::ReadWaiter,
                     public std::enable_shared_from_this<Stream> {
 public:
  Stream(SessionPtr s, uint32_t id);
  ~Stream() override;

  uint32_t Id() const { return id_; }
  net::Executor GetExecutor() const override;
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // ReadWaiter: until data is buffered, the stream closes, its read deadline passes or the wait
  // is cancelled; a read deadline set while it waits without one ends it at once (the read that
  // follows keeps the deadline).
  Task<void> WaitReadable() override;
  // Closes and sends FIN to the peer.
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override;
  net::NetAddrPtr RemoteAddr() const override;
  Status SetReadDeadline(net::TimePoint t) override;
  Status SetWriteDeadline(net::TimePoint t) override;

  // Server: the report on the stream's outbound connection (a SYNACK, to version 2 clients only).
  // Only the first of the two does anything.
  Task<Status> HandshakeSuccess();

  // Runs f once when a read would not wait (what ends WaitReadable: bytes, the stream's close) or
  // when a read deadline is set, at once when that holds already; on the stream's executor, where
  // f runs too. One watcher at a time: a later one replaces the one before. A reader on another
  // executor waits this way without a task of its own on the stream's.
  void WatchReadable(std::function<void()> f);

  // Run once when the stream closes (the session pool's return step).
  void SetDieHook(std::function<void()> f) { die_hook_ = std::move(f); }
  // Bytes received and not read yet.
  size_t Buffered() const { return buffered_; }
  bool IsClosed() const { return closed_; }

 private:
  friend class Session;
  // Closes with err and sends FIN unless the session is gone (on the executor).
  void CloseWithError(Error err);
  // Closes without telling the peer; data already received stays readable when keep_data.
  void CloseLocally(Error err, bool keep_data);
  void Deliver(bufpool::Block b);
  bool ReadExpired() const { return rd_ && rd_->dl.Expired(); }
  bool HasReadDeadline() const { return rd_ && rd_->dl.Get() != net::TimePoint{}; }
  // Waits in the ready list until bytes come, the stream closes or a read deadline is set; false
  // when cancelled.
  Task<bool> AwaitReady();
  // Wakes the readers: the waiting ones and the watcher.
  void Wake();
  // Completes the waits for readable bytes begun without a read deadline.
  void WakeReady();
  void RunDieHook();
  void DropBuffer();

  SessionPtr sess_;  // its executor is the stream's
  uint32_t id_;
  // A read deadline and the event its waits wait on, made when a deadline is set (most streams
  // never get one) and dropped when it is cleared; without a deadline, reads wait in the ready
  // list.
  struct ReadDeadline {
    ReadDeadline(const net::Executor& ex, clock::ClockPtr clock)
        : dl(ex, std::move(clock)), ev(ex) {}
    net::OpDeadline dl;
    net::Event ev;
  };
  std::unique_ptr<ReadDeadline> rd_;
  int rd_waits_ = 0;  // waits under rd_ now; once none is left, a cleared deadline's rd_ goes
  void EndDeadlineWait();
  // A write only checks the write deadline before it starts, so the point is all it needs.
  net::TimePoint wr_at_{};
  // Received blocks [rhead_, end) in order, roff_ bytes of the first one read; a quiet stream's
  // vector holds no storage (a deque would keep its first chunk).
  std::vector<bufpool::Block> rbuf_;
  size_t rhead_ = 0;
  size_t roff_ = 0;
  size_t buffered_ = 0;
  bool closed_ = false;   // closed here: nothing more to read or write
  bool ended_ = false;    // the peer finished or the session went: reads end after the buffer
  Error die_err_;
  bool reported_ = false;
  std::function<void()> die_hook_;
  std::function<void()> watcher_;
  // The waits (of Read and WaitReadable) while no read deadline is set: each a waiter in this
  // list (no timer wait or coroutine of its own), completed by a wake or by its cancellation.
  std::mutex ready_mu_;
  async::detail::WaitList ready_;
};

// The streams of a session by id: a vector sorted by id (one stream is the common case, and an
// empty table holds no storage).
class StreamTable {
 public:
  // The stream of sid, or null.
  const StreamPtr* Find(uint32_t sid) const;
  bool Contains(uint32_t sid) const { return Find(sid) != nullptr; }
  // Adds or replaces the stream of sid.
  void Put(uint32_t sid, StreamPtr s);
  // Removes the stream of sid and returns it (null when there is none).
  StreamPtr Take(uint32_t sid);
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // Empties the table and returns what it held.
  std::vector<std::pair<uint32_t, StreamPtr>> TakeAll() { return std::exchange(items_, {}); }

 private:
  std::vector<std::pair<uint32_t, StreamPtr>>::const_iterator LowerBound(uint32_t sid) const;
  std::vector<std::pair<uint32_t, StreamPtr>> items_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static SessionPtr New(net::ConnPtr carrier, SessionOptions opts);
  ~Session();

  net::Executor GetExecutor() const { return ex_; }
  // Client: queues the settings and starts the receive loop in a task of its own.
  void Run();
  // Server: the receive loop, in the calling task; the session is closed when it returns.
  Task<void> Serve();
  // Client: the next stream.
  Task<Result<StreamPtr>> OpenStream();
  // Closes the carrier and every stream; a second call returns the closed-pipe error.
  Status Close();
  bool IsClosed() const { return die_; }

  // Pool bookkeeping.
  uint64_t seq = 0;
  clock::TimePoint idle_since{};
  void SetDieHook(std::function<void()> f) { die_hook_ = std::move(f); }

  uint8_t PeerVersion() const { return peer_version_; }
  size_t NumStreams() const { return streams_.size(); }
  size_t Buffered() const { return buffered_; }
  const clock::ClockPtr& Clock() const { return opts_.clock; }
  const net::ConnPtr& Carrier() const { return carrier_; }

 private:
  friend class Stream;
  Session(net::ConnPtr carrier, SessionOptions opts);

  // Reads frames until the carrier ends or a frame ends the session. Its coroutine frame lives as
  // long as the session, so each frame is taken by ReadFrame, whose coroutine frame does not.
  Task<void> RecvLoop();
  // One frame: its head, its data and what it asks for; false ends the session.
  Task<bool> ReadFrame();
  // Server: runs a new stream's handler and closes the stream after it (the stream keeps the
  // session alive).
  Task<void> RunStream(StreamPtr s);
  Task<Status> ReadFull(std::span<uint8_t> b);
  // Before a frame's head: with nothing read ahead, the read-ahead block goes back and what the
  // loop waits on for the carrier's readability is returned (null: the carrier cannot be waited
  // for without a buffer, or bytes are read ahead). Not a coroutine, so the idle wait keeps no
  // frame of its own.
  net::ReadWaiter* FrameWaiter();
  Task<Result<bufpool::Block>> ReadData(size_t n);
  Task<Status> HandlePush(uint32_t sid, bufpool::Block data);
  // Every byte that reaches the carrier goes through here, under the write lock.
  Task<Result<size_t>> WriteConn(std::vector<uint8_t> b, bool control);
  Task<Result<size_t>> WriteShaped(std::span<const uint8_t> b);
  Task<Status> WriteControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);
  Task<Result<size_t>> WriteDataFrame(uint32_t sid, std::span<const uint8_t> b);
  void StreamClosed(uint32_t sid);
  void Consumed(size_t n);
  void StartSynAckWatcher();
  void StopSynAckWatcher();

  net::Executor ex_;
  net::ConnPtr carrier_;
  // What the carrier gave beyond the frames taken: [rr_, rw_) of rbuf_ (ra_size_ bytes from the
  // pool, taken by the read that needs it). A session starts with kFirstReadAhead (a quiet
  // stream's frames are small, and a burst of connections then leaves small blocks in the pool);
  // each read that fills its block doubles the next, up to kReadAhead, and one that brings less
  // than a quarter of it goes back to kFirstReadAhead.
  static constexpr size_t kReadAhead = 16 * 1024;
  static constexpr size_t kFirstReadAhead = 2 * 1024;
  bufpool::Block rbuf_;
  size_t rr_ = 0, rw_ = 0;
  size_t ra_size_ = kFirstReadAhead;
  SessionOptions opts_;
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  StreamTable streams_;
  uint32_t stream_id_ = 0;
  bool die_ = false;
  bool settings_received_ = false;  // server: the client's settings came
  std::function<void()> die_hook_;
  uint8_t peer_version_ = 0;
  bool send_padding_ = false;
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;
  uint32_t pkt_counter_ = 0;
  size_t buffered_ = 0;
  // A stream made room or closed; made by the first push that has to wait for room.
  std::unique_ptr<net::Event> drained_;
  clock::TimerPtr synack_timer_;
  bool synack_armed_ = false;
};

}  // namespace orvane::transport::anytls
