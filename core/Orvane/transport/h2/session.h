// An HTTP/2 client connection over a connection the caller dialled and secured (prior knowledge:
// the preface goes out at once, nothing is negotiated), carrying any number of request streams
// whose bodies are written and read while the exchange runs (full duplex).
//
// Framing is nghttp2's; this file owns the I/O and the flow control. Received bodies are bounded
// by the windows this side grants: a stream's window is opened again only as its reader takes
// bytes out, so a slow reader stops the peer instead of growing a buffer. A stream's writer may
// queue at most `send_buffer` bytes before its write waits for the peer's window. So the memory of
// a session stays below its connection window plus send_buffer per stream plus one 64 KiB batch
// of outgoing frames.
//
// A session lives on the executor of its connection: the reading task, the writing task and every
// stream operation run there (the operations of Stream hop there when called from elsewhere).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/byte_queue.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/event.h"

struct nghttp2_session;

namespace orvane::transport::h2 {

using net::Task;

// Header fields in wire order, names in lower case (pseudo-headers first in requests).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called name (lower case), or null.
const std::string* FindHeader(const Headers& h, std::string_view name);

struct SessionOptions {
  // Receive window granted to each stream and to the whole connection.
  uint32_t stream_window = 1 << 20;
  uint32_t connection_window = 4 << 20;
  // Bytes one stream's writer may queue ahead of the peer's window.
  size_t send_buffer = 64 * 1024;
  // A PING goes out when this long passed without a frame from the peer (zero: never); the
  // session fails with "http2: client connection lost" when ping_timeout passes without an answer.
  clock::ClockPtr clock;
  clock::Duration ping_interval{0};
  clock::Duration ping_timeout = std::chrono::seconds(15);
};

struct Response {
  int status = 0;
  Headers headers;
};

class ClientSession;

// One request stream. Body reads return what the peer sent, then the end of stream (ErrEOF), or the
// stream's reset ("http2: stream error: <code>") or the session's error.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Waits for the final response head.
  Task<Result<Response>> AwaitResponse();
  Task<Result<size_t>> Read(std::span<uint8_t> b);
  // Queues b as request body; waits while the stream's send buffer is full.
  Task<Result<size_t>> Write(std::span<const uint8_t> b);
  // Queues head and then body as one write (a frame header and its payload); returns body's size.
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // Ends the request body (END_STREAM once the queued bytes left). Idempotent.
  void CloseWrite();
  // Cancels the stream (RST_STREAM CANCEL) unless it already ended. Safe from any thread.
  void Reset();
  // Trailer fields received after the body (empty until the stream ended with them).
  const Headers& Trailers() const { return trailers_; }
  bool Ended() const { return closed_; }
  net::Executor GetExecutor() const;
  const std::shared_ptr<ClientSession>& Session() const { return session_; }

 private:
  friend class ClientSession;
  struct Cb;
  explicit Stream(std::shared_ptr<ClientSession> s) : session_(std::move(s)) {}
  Task<Result<Response>> AwaitResponseHere();
  Task<Result<size_t>> ReadHere(std::span<uint8_t> b);
  Task<Result<size_t>> WriteHere(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void ResetHere();
  Error StreamError() const;

  std::shared_ptr<ClientSession> session_;
  int32_t id_ = -1;
  // received body not yet read
  buf::ByteQueue recv_;  // at most the stream's window, freed block by block as it is read
  // request body queued for the peer
  std::vector<uint8_t> send_;
  size_t send_off_ = 0;
  bool write_closed_ = false;
  bool deferred_ = false;
  std::optional<Response> response_;
  Response pending_head_;
  Headers trailers_;
  bool end_received_ = false;
  bool closed_ = false;
  uint32_t close_code_ = 0;
  bool reset_by_us_ = false;
};
using StreamPtr = std::shared_ptr<Stream>;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // Takes conn, queues the preface and the settings and starts the reading and writing tasks (on
  // conn's executor; call it there).
  static Result<std::shared_ptr<ClientSession>> Start(net::ConnPtr conn, SessionOptions opt = {});
  ~ClientSession();

  // Opens a request stream with the given header fields (":method", ":scheme", ":authority",
  // ":path" first). With a body the stream takes writes until CloseWrite. Call on the executor.
  Result<StreamPtr> Open(const Headers& request, bool with_body = true);
  // The same from any executor.
  Task<Result<StreamPtr>> OpenAsync(Headers request, bool with_body = true);

  // Whether a new stream may still be opened here: no error, no GOAWAY, ids left.
  bool CanTakeNewStream() const;
  // Streams that have not ended.
  size_t ActiveStreams() const { return streams_.size(); }
  // The most streams the peer lets this side have open at once (its SETTINGS value; the
  // library's initial assumption until they arrive). Call on the executor.
  uint32_t PeerMaxConcurrentStreams() const;
  // Ends the session: the connection is closed and every stream fails with why. Safe from any
  // thread.
  void Close(Error why = net::ErrClosed());
  // CanTakeNewStream as last known, readable from any thread.
  bool Usable() const { return usable_.load(); }
  // The error that ended the session (nil while it runs).
  Error Err() const { return err_; }
  net::Executor GetExecutor() const { return ex_; }
  const net::ConnPtr& Conn() const { return conn_; }

  // Received body bytes held for readers across all streams now, and the most ever held.
  size_t Buffered() const { return buffered_; }
  size_t PeakBuffered() const { return peak_buffered_; }

 private:
  friend class Stream;
  struct Cb;
  ClientSession(net::ConnPtr conn, SessionOptions opt);
  Task<Result<StreamPtr>> OpenHere(Headers request, bool with_body);
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<void> PingLoop();
  void Fail(Error e);
  void Wake() { event_.Notify(); }

  net::ConnPtr conn_;
  net::Executor ex_;
  SessionOptions opt_;
  nghttp2_session* h2_ = nullptr;
  net::Event event_;
  std::map<int32_t, StreamPtr> streams_;
  Error err_;
  bool goaway_ = false;
  std::atomic<bool> usable_{true};
  size_t buffered_ = 0;
  size_t peak_buffered_ = 0;
  clock::TimePoint last_frame_{};
  std::optional<clock::TimePoint> ping_sent_;
  clock::TimerPtr ping_timer_;  // PingLoop's wait, cancelled when the session ends
};
using ClientSessionPtr = std::shared_ptr<ClientSession>;

}  // namespace orvane::transport::h2
