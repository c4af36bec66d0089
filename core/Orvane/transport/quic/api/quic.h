// The QUIC interface every protocol above QUIC programs against (TUIC, Hysteria, MASQUE, HTTP/3,
// DNS over QUIC): a connection with bidirectional and unidirectional streams, unreliable
// datagrams, its handshake state, statistics and its congestion controller. The engine's own
// endpoint and the in-memory FakeQuic implement it. It is frozen: a change here means changing
// every protocol above, so add to it only what one of them needs.
//
// Threading: a connection and its streams run on the executor they were made on, and may be used
// from any thread; an awaited operation runs there and resumes the caller on its own executor
// (the endpoint does; the in-memory fake serves tests on one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic {

using net::Task;
using StreamId = int64_t;
// An application protocol's error code (62 bits on the wire).
using ApplicationErrorCode = uint64_t;

// The connection was closed by an application (either side) with CONNECTION_CLOSE; the
// connection's CloseReason() has the code and the reason.
const Error& ErrApplicationClosed();
// The connection ended without an application close: a transport error, the idle timeout or the
// handshake failing.
const Error& ErrConnectionLost();
// The peer abandoned its sending side of a stream (RESET_STREAM); ResetCode() has the code.
const Error& ErrStreamReset();
// The peer asked this side to stop sending on a stream (STOP_SENDING); StopCode() has the code.
const Error& ErrStreamStopped();
// The peer did not offer datagrams, or this one is larger than one packet can carry.
const Error& ErrDatagramUnsupported();
const Error& ErrDatagramTooLarge();
// Open failed because the peer's stream limit is reached and the caller asked not to wait.
const Error& ErrTooManyStreams();
// The server answered the client's first flight with a Version Negotiation packet that does not
// list the client's version: the dial may be tried again in one it lists. Wraps
// ErrConnectionLost.
const Error& ErrVersionNegotiation();

// How a connection ended.
struct CloseReason {
  bool application = false;  // an application close rather than a transport one
  bool remote = false;       // the peer closed it
  uint64_t code = 0;
  std::string reason;
};

// The send half of a stream. Write queues within the stream's and the connection's flow-control
// credit and waits for more; CloseWrite sends FIN after what was written.
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual StreamId ID() const = 0;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Task<Status> CloseWrite() = 0;
  // Abandons the sending side (RESET_STREAM with code): unsent and unacknowledged data is dropped.
  virtual void CancelWrite(ApplicationErrorCode code) = 0;
  virtual Status SetWriteDeadline(net::TimePoint t) = 0;
  // The code of the peer's STOP_SENDING, once it came.
  virtual std::optional<ApplicationErrorCode> StopCode() const = 0;
};

// The receive half of a stream. Read returns bytes in order; ErrEOF after the peer's FIN.
class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  virtual StreamId ID() const = 0;
  virtual Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Asks the peer to stop sending (STOP_SENDING with code); later reads fail.
  virtual void CancelRead(ApplicationErrorCode code) = 0;
  virtual Status SetReadDeadline(net::TimePoint t) = 0;
  // The code of the peer's RESET_STREAM, once it came.
  virtual std::optional<ApplicationErrorCode> ResetCode() const = 0;
};

// A bidirectional stream, usable wherever the engine takes a connection. Close ends the sending
// side with FIN and stops reading (STOP_SENDING with code 0 unless the peer's FIN was read);
// later operations fail with the closed-connection error.
class Stream : public net::Conn {
 public:
  virtual StreamId ID() const = 0;
  virtual Task<Status> CloseWrite() = 0;
  virtual void CancelWrite(ApplicationErrorCode code) = 0;
  virtual void CancelRead(ApplicationErrorCode code) = 0;
  virtual std::optional<ApplicationErrorCode> ResetCode() const = 0;
  virtual std::optional<ApplicationErrorCode> StopCode() const = 0;
  // Completes once this side's sending is over: the peer asked it to stop (STOP_SENDING), this
  // side ended, abandoned or closed the stream, or the connection ended. A server learns so that
  // a client gave up an exchange whose answer is not being written at the moment.
  virtual Task<void> WaitSendEnded() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;
using SendStreamPtr = std::shared_ptr<SendStream>;
using ReceiveStreamPtr = std::shared_ptr<ReceiveStream>;

struct ConnectionState {
  bool handshake_complete = false;
  bool used_0rtt = false;
  bool ech_accepted = false;  // the server took the encrypted client hello's inner hello
  uint32_t version = 0;
  std::string alpn;
  std::string server_name;
  bool datagrams = false;               // both sides offered datagrams
  size_t max_datagram_payload = 0;      // what one datagram may carry now
  std::string jls_user;                 // a server's: the user a JLS client proved (empty: none)
};

struct ConnectionStats {
  congestion::Duration min_rtt{0}, smoothed_rtt{0}, latest_rtt{0};
  uint64_t bytes_sent = 0, bytes_received = 0;
  uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0;
  uint64_t timer_expiries = 0;  // how often the connection's timer woke it
  uint64_t path_mtu = 0;        // the largest datagram the path takes now (0: not known)
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual net::Executor GetExecutor() const = 0;

  // Open waits for stream credit from the peer; TryOpen fails with ErrTooManyStreams instead.
  virtual Task<Result<StreamPtr>> OpenStream() = 0;
  virtual Result<StreamPtr> TryOpenStream() = 0;
  virtual Task<Result<SendStreamPtr>> OpenUniStream() = 0;
  // The peer's next stream, in the order the peer opened them.
  virtual Task<Result<StreamPtr>> AcceptStream() = 0;
  virtual Task<Result<ReceiveStreamPtr>> AcceptUniStream() = 0;

  // Queues one unreliable datagram; it may be lost, and is dropped when the queue is full.
  virtual Status SendDatagram(std::span<const uint8_t> payload) = 0;
  virtual Task<Result<std::vector<uint8_t>>> ReceiveDatagram() = 0;

  // Completes when the handshake has (or fails when the connection ended first).
  virtual Task<Status> HandshakeComplete() = 0;
  // Closes with an application error; every pending and later operation fails.
  virtual Status CloseWithError(ApplicationErrorCode code, std::string_view reason) = 0;
  // How the connection ended, once it has.
  virtual std::optional<CloseReason> Closed() const = 0;

  virtual ConnectionState State() const = 0;
  virtual ConnectionStats Stats() const = 0;
  virtual net::NetAddrPtr LocalAddr() const = 0;
  virtual net::NetAddrPtr RemoteAddr() const = 0;

  // Installs another congestion controller (it gets the RTT statistics first and starts with no
  // packets on record).
  virtual void SetCongestionControl(congestion::CongestionControlPtr cc) = 0;

  // The TLS keying-material exporter (RFC 8446 section 7.5) of the connection's handshake; both
  // ends of one connection export the same bytes for one label and context. Fails before the
  // handshake completed, and on a connection without TLS keys of its own.
  virtual Result<std::vector<uint8_t>> ExportKeyingMaterial(std::span<const uint8_t> label,
                                                             std::span<const uint8_t> context,
                                                             size_t length) const;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace orvane::transport::quic
