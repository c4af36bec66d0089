// The h2mux carrier: after the carrier header the carrier is one HTTP/2 connection, and every
// stream is one CONNECT request (":authority" localhost, nothing else) whose request body carries
// the stream's bytes upstream and whose response body (after ":status" 200) carries them back. A
// status other than 200 fails the stream's first read. The server side answers every CONNECT
// with 200 at once and refuses other methods with a reset.
//
// Runs on the carrier's executor like Session (a stream's Close may come from any thread; it hops
// there): one task reads the carrier into the HTTP/2
// session, one writes what the session has to send. Received data is credited back to the peer
// only as the stream's reader takes it, so each stream holds at most its window unread; writes
// wait while a stream has more than its send buffer queued.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "common/net/conn.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "transport/mux/session.h"

struct nghttp2_session;

namespace orvane::transport::mux {

// What the client needs of a carrier, whatever its protocol.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual Task<Result<net::ConnPtr>> Open() = 0;
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // The peer takes no new streams (go-away).
  virtual bool RemoteGoneAway() const = 0;
  virtual size_t NumStreams() const = 0;
};
using CarrierPtr = std::shared_ptr<Carrier>;

// A Session as a Carrier.
CarrierPtr SessionCarrier(SessionPtr s);

// The receive window of each h2mux stream and of the whole connection.
inline constexpr int32_t kH2StreamWindow = 1 << 20;
inline constexpr int32_t kH2ConnectionWindow = 16 << 20;
// Bytes a stream's writer may have queued before Write waits.
inline constexpr size_t kH2SendBuffer = 256 * 1024;
// How long a stream waits for its answer; its read then fails with "h2mux: stream open timed out"
// and the stream is reset.
inline constexpr clock::Duration kH2OpenTimeout = std::chrono::seconds(5);

class H2Stream;

class H2Session final : public Carrier, public std::enable_shared_from_this<H2Session> {
 public:
  // Starts the client's HTTP/2 connection over carrier (its preface goes out at once); the open
  // time-outs of its streams run on clock.
  static std::shared_ptr<H2Session> New(net::ConnPtr carrier,
                                        clock::ClockPtr clock);
  // The server's end of a carrier whose header was read: streams come from Accept.
  static std::shared_ptr<H2Session> NewServer(net::ConnPtr carrier, clock::ClockPtr clock);
  ~H2Session() override;

  Task<Result<net::ConnPtr>> Open() override;
  // The next stream the client opened; fails with the session's error once it ended.
  Task<Result<net::ConnPtr>> Accept();
  Status Close() override;
  bool IsClosed() const override { return closed_; }
  bool RemoteGoneAway() const override { return goaway_; }
  size_t NumStreams() const override { return streams_.size(); }
  Error Err() const { return err_; }

  struct State;

 private:
  friend class H2Stream;
  H2Session(net::ConnPtr carrier, clock::ClockPtr clock);
  static std::shared_ptr<H2Session> Make(net::ConnPtr carrier, clock::ClockPtr clock,
                                         bool server);
  // Server: a complete request head arrived on st.
  void Requested(const std::shared_ptr<State>& st);
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  void Kick();
  void Shutdown(Error e);

  net::ConnPtr carrier_;
  clock::ClockPtr clock_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::shared_ptr<State>> streams_;
  std::deque<std::shared_ptr<State>> accepts_;  // server: answered, not yet accepted
  std::unique_ptr<net::Event> accept_ev_;
  bool server_ = false;
  bool closed_ = false, goaway_ = false, writing_ = false;
  Error err_;
};

}  // namespace orvane::transport::mux
