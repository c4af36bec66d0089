// The carrier traffic generator of the TLSMirror client: it sends the configured HTTP requests over
// the carrier (the genuine TLS session with the camouflage destination), downloads the answers,
// keeps a minimum pace per step and moves between steps by weighted random choice, so that the
// carrier looks used. One step may declare the hidden connection ready (the dial returns then),
// and steps may end the carrier once the hidden connection has been closed.
//
// The HTTP transport over one given connection is also the client of the enrolment control
// connection ("h2" in cleartext with prior knowledge).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/deadline/deadline.h"
#include "transport/tlsmirror/tlsmirror.h"

namespace orvane::transport::tlsmirror {

class HiddenConn;

// Header fields in order; names as they go out (canonical for HTTP/1.1, lower-cased for HTTP/2).
using TrafficHeaders = std::vector<std::pair<std::string, std::string>>;

struct TrafficRequest {
  std::string method;            // empty: GET
  std::string scheme = "https";  // the HTTP/2 ":scheme"
  std::string authority;         // the URL's host[:port]
  std::string path;              // empty: "/"
  std::string host;              // the Host header; empty: authority
  TrafficHeaders header;
  std::string body;  // sent with its length when not empty
  // Its end aborts the exchange (the HTTP/2 stream is reset, the HTTP/1.1 connection closed).
  context::Context ctx;
  std::string proto;  // set by RoundTrip: "HTTP/1.1" or "HTTP/2"
};

// A response body: reads end with net::ErrEOF().
class TrafficBody {
 public:
  virtual ~TrafficBody() = default;
  virtual net::Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual Status Close() = 0;
};

struct TrafficResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  TrafficHeaders header;
  std::shared_ptr<TrafficBody> body;  // never null on success
};

class TrafficHTTPTransport {
 public:
  virtual ~TrafficHTTPTransport() = default;
  // Sends req and waits for the response head; the body streams afterwards.
  virtual net::Task<Result<TrafficResponse>> RoundTrip(TrafficRequest req) = 0;
};
using TrafficHTTPTransportPtr = std::shared_ptr<TrafficHTTPTransport>;

// The HTTP client over conn for the application protocol the carrier negotiated: "h2" is HTTP/2
// with prior knowledge (the preface goes out at once; it ends with ctx), "http/1.1" or empty is
// HTTP/1.1 (one request after the other, responses read through a 4096-byte buffer), anything
// else fails with "tlsmirror: unknown carrier ALPN %q". Call it on conn's executor.
Result<TrafficHTTPTransportPtr> NewTrafficHTTPTransport(const context::Context& ctx,
                                                        net::ConnPtr conn,
                                                        std::string_view protocol);

// Runs the generator on the carrier until it stops; see traffic.cpp. Without a generator (or
// without steps) the carrier is read and thrown away to its end. ready runs once, after the first
// step with connection_ready; recall is given when the hidden connection has closed. Waits are on
// ctx's clock.
net::Task<void> RunTrafficGenerator(context::Context ctx, net::ConnPtr carrier,
                                    std::optional<TrafficGenerator> gen, std::string protocol,
                                    std::function<void()> ready, net::deadline::SignalPtr recall);

// Whether some step declares the hidden connection ready (the dial then waits for it).
bool TrafficGeneratorWaitsForReady(const std::optional<TrafficGenerator>& gen);

// The request of one step: Host without port and brackets, the step's headers (value first, then
// values) under canonical names, no header for an empty name.
TrafficRequest BuildTrafficRequest(const TrafficStep& step);

// One step: the request, its download (or, over "h2" when the step asks, a drain in its own task),
// then the rest of the step's wait time on ctx's clock.
net::Task<Status> RunTrafficStep(const context::Context& ctx, TrafficHTTPTransport& transport,
                                 const TrafficStep& step, std::string_view protocol);

// The weighted choice of the next step from the cryptographic random source: nothing without
// candidates, "tlsmirror: invalid next-step weight total %d" for a total of 0 or less.
Result<std::optional<int64_t>> ChooseNextTrafficStep(const TrafficStep& step);

// The dial's stage after the carrier handshake: starts the generator's task on the carrier (under
// the hidden connection's context, with the protocol the carrier negotiated; the hidden
// connection's close is its recall signal) and, when a step declares the hidden connection
// ready, waits for that step. Fails with the dial context's error, the hidden connection's end,
// or ErrTrafficGeneratorExitedBeforeReady; the caller then closes the hidden connection.
net::Task<Status> StartCarrierTraffic(const context::Context& dial_ctx,
                                      std::shared_ptr<HiddenConn> hidden, net::ConnPtr carrier,
                                      const std::optional<TrafficGenerator>& gen);

// "tlsmirror: carrier traffic generator exited before ready".
const Error& ErrTrafficGeneratorExitedBeforeReady();

}  // namespace orvane::transport::tlsmirror
