// Stream multiplexing over one carrier connection: smux (versions 1 and 2) and yamux sessions,
// client and server side, each stream a Conn.
//
// A session runs on its carrier's executor: open, accept and every stream operation happen there
// (Close and the deadline setters may be called from any thread; they hop onto it). One task
// reads the carrier and hands payloads to streams; writes of frames are serialised, a data frame
// going out whole before the next one. Frames the reading side must answer (window updates, ping
// replies, refusals) wait in one bounded queue that a single task writes out.
//
// Memory stays bounded by what the peer is allowed to send: yamux and smux version 2 streams hold
// at most their receive window unread (a peer sending more breaks the session); smux version 1 has
// no stream windows, so the reader stops taking frames from the carrier while all streams together
// hold the session buffer unread. A peer that makes the session queue more than the control limit
// of answers without reading them breaks the session too.
//
// Stream ends: CloseWrite sends the end of the stream's sending direction (the peer reads EOF
// after the data); Close ends both directions (unread and later data is dropped, and credited
// back so that the peer's writer is not left waiting). yamux's reset ends a stream at once with
// "stream reset". A session ends when its carrier ends, when the peer breaks the framing
// ("invalid protocol"), when keep-alive finds the peer silent, or on Close; every stream then
// fails with the session's error once its buffered data is read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"

namespace orvane::transport::mux {

using net::Task;

enum class Wire { kSmux1, kSmux2, kYamux };

struct SessionConfig {
  clock::ClockPtr clock;  // required
  // smux: a keep-alive frame every interval; the session ends when nothing arrived for the
  // timeout. yamux: a ping every interval; the session ends when a ping is unanswered by the
  // next one. Zero: no keep-alive.
  std::chrono::nanoseconds keep_alive_interval{};
  std::chrono::nanoseconds keep_alive_timeout{};
  // Largest payload of one data frame this side sends (smux at most 65535).
  uint32_t max_frame_size = 32768;
  // What each stream may hold unread: the yamux receive window (at least its initial 256 KiB),
  // the smux version 2 stream buffer announced to the peer.
  uint32_t stream_window = 256 * 1024;
  // smux version 1: the unread bytes of all streams at which the carrier is no longer read.
  size_t session_buffer = 4 * 1024 * 1024;
  // Incoming streams not yet accepted; more are refused.
  size_t accept_backlog = 256;
  // Most live streams; an incoming stream beyond is refused, Open fails.
  size_t max_streams = 1024;
  // Bytes of queued answers (window updates, pings, refusals) at which the session is broken.
  size_t control_limit = 1024 * 1024;
  // yamux: a stream this side opened that the peer neither accepted nor refused within this time
  // ends the session ("aborted stream open"). Zero: no limit.
  std::chrono::nanoseconds open_timeout{};
};

// The defaults of each wire: smux keep-alive every 10 s with a 30 s silence limit, yamux pings
// every 30 s and a 5 s open time-out.
SessionConfig DefaultConfig(Wire w);

// "stream reset": the peer reset the stream (yamux).
const Error& ErrStreamReset();
// "remote end is not accepting connections": the peer sent go-away; Open fails with it.
const Error& ErrRemoteGoAway();
// "keepalive timeout" (a timeout error).
const Error& ErrKeepAliveTimeout();
// "receive window exceeded": the peer sent more than a stream's window.
const Error& ErrWindowExceeded();
// "stream ids exhausted": no stream id left on this session; open a new one.
const Error& ErrStreamsExhausted();
// "too many streams": the session holds max_streams live streams.
const Error& ErrTooManyStreams();
// "session shutdown": Close was called on the session.
const Error& ErrSessionShutdown();
// "aborted stream open": a yamux stream was not answered within the open time-out.
const Error& ErrOpenTimeout();
// "unexpected EOF": the carrier ended inside a frame.
const Error& ErrUnexpectedEOF();

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a session over carrier (the dialling side is the client: odd stream ids).
  static std::shared_ptr<Session> New(net::ConnPtr carrier, Wire wire, bool client,
                                      SessionConfig cfg);
  ~Session();

  net::Executor GetExecutor() const { return ex_; }
  const net::ConnPtr& Carrier() const { return carrier_; }

  // Opens a stream (its open frame is written before this returns).
  Task<Result<net::ConnPtr>> Open();
  // The next stream the peer opened; fails with the session's error once it ended.
  Task<Result<net::ConnPtr>> Accept();
  // Stops taking new streams from the peer (refused from now on); yamux tells the peer with a
  // normal go-away. Streams already open go on.
  Task<Status> GoAway();
  // Ends the session and every stream ("session shutdown"), closing the carrier.
  Status Close();

  bool IsClosed() const;
  // Whether the peer said it takes no new streams (yamux go-away).
  bool RemoteGoneAway() const { return remote_goaway_; }
  // Why the session ended (nil while it runs).
  Error Err() const;
  // Waits until the session ended; its error.
  Task<Error> Wait();
  // Streams neither side has finished with (not closed here and not ended both ways).
  size_t NumStreams() const;
  // Bytes held unread by all streams.
  size_t Buffered() const { return buffered_; }

 private:
  friend class Stream;
  Session(net::ConnPtr carrier, Wire wire, bool client, SessionConfig cfg);
  void Start();

  Task<void> ReadLoop();
  Task<Error> ReadFrames();
  Task<Error> ReadSmuxFrame();
  Task<Error> ReadYamuxFrame();
  Task<Status> ReadFull(std::span<uint8_t> b, bool at_frame_start);
  Task<Status> Discard(size_t n);
  Task<void> KeepAlive();
  Task<void> FlushControl();

  // Writes one frame now (in order with every other frame).
  Task<Status> WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Queues a frame for the control writer; false when the queue is over its limit (then the
  // session is broken).
  bool Enqueue(std::span<const uint8_t> frame);
  void EnqueueSmux(uint8_t cmd, uint32_t id, std::span<const uint8_t> payload = {});
  void EnqueueYamux(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);

  std::shared_ptr<Stream> Incoming(uint32_t id);
  void Shutdown(Error err);
  void Forget(const Stream& s);

  // Stream hooks (on the executor).
  size_t SendAvail(const Stream& s) const;
  Task<Status> WriteData(Stream& s, std::span<const uint8_t> b);
  Task<Status> WriteFin(Stream& s);
  // n bytes were read from s (they leave the buffers; the peer may send as many again).
  void Consumed(Stream& s, size_t n);
  // The peer may send n more bytes on s (smux 2 and yamux window updates).
  void Credit(Stream& s, size_t n);
  void StreamClosed(const std::shared_ptr<Stream>& s);
  void Released(size_t n);

  net::Executor ex_;
  net::ConnPtr carrier_;
  Wire wire_;
  bool client_;
  SessionConfig cfg_;

  std::shared_ptr<net::Conn> reader_;  // the carrier behind a read buffer
  std::shared_ptr<async::Mutex> write_mu_ = std::make_shared<async::Mutex>();
  std::vector<uint8_t> control_;
  bool control_running_ = false;

  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accepts_;
  std::unique_ptr<net::Event> accept_ev_;  // wakes Accept
  std::unique_ptr<net::Event> budget_ev_;  // notified when the smux 1 buffer drains
  clock::TimerPtr keep_alive_timer_;
  uint64_t next_id_;
  size_t buffered_ = 0;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool ping_outstanding_ = false;
  uint32_t ping_id_ = 0;
  clock::TimePoint last_recv_{};
  std::atomic<bool> closed_{false};
  Error err_;
  async::SharedResult<Error> done_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace orvane::transport::mux
