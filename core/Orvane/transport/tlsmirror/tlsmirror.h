// TLSMirror: a proxy stream (the hidden connection) carried inside a genuine TLS session between a
// client and a real TLS server. The TLSMirror server sits in the path of that session and relays
// every record unchanged, while both ends of the hidden connection add application-data records
// of their own, sealed with AES-128-GCM under keys derived from the shared primary key and the
// session's hello randoms. The receiving end finds them by trial decryption and takes them out,
// so the real client and the real server only ever see their own session.
//
// The client (Dial) runs a real TLS client against the destination over an in-memory pipe and
// mirrors it onto the connection to the TLSMirror server; the server (ServeConnReady) mirrors
// the accepted connection onto a connection to the destination. A client without the key, a
// browser or a prober, simply talks to the destination through the server.
//
// The client can drive the carrier with HTTP requests of its own (the carrier traffic generator,
// traffic.h). With connection enrolment (enrollment.h) the client confirms over a second
// connection that the server mirrors this very session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"

namespace orvane::transport::tlsmirror {

// A randomised duration: base plus a uniform draw from [0, multiplier) nanoseconds.
struct TimeSpec {
  uint64_t base_nanoseconds = 0;
  uint64_t uniform_random_multiplier_nanoseconds = 0;
  // The drawn duration (the cryptographic random source's failure as the error).
  Result<clock::Duration> Duration() const;
};

struct ConnectionEnrolment {
  std::string primary_ingress_outbound;
  std::string primary_egress_outbound;
};

// The carrier traffic generator's steps (the client's `embedded-traffic-generator`).
struct TrafficHeader {
  std::string name;
  std::string value;                // sent first when not empty
  std::vector<std::string> values;  // then each of these, in order
};

struct TrafficTransferCandidate {
  int32_t weight = 0;
  int64_t goto_location = 0;  // a step index
};

struct TrafficStep {
  std::string name;  // a label only
  std::string host;  // host[:port] of the request URL; its host part is the Host header
  std::string path;
  std::string method;  // empty: GET
  std::vector<TrafficHeader> headers;
  std::vector<TrafficTransferCandidate> next_step;  // empty: the next step in order
  bool connection_ready = false;        // the hidden connection is ready after this step
  bool connection_recall_exit = false;  // end the carrier here once the hidden one has closed
  TimeSpec wait_time;                   // the step's minimum duration
  bool h2_do_not_wait_for_download_finish = false;
};

struct TrafficGenerator {
  std::vector<TrafficStep> steps;
};

// The settings both ends share; the explicit-nonce set, the padding flag and the watermark flag
// change the wire format and must match.
struct Config {
  std::string primary_key;  // standard Base64 of 32 bytes
  std::vector<uint16_t> explicit_nonce_cipher_suites;
  TimeSpec defer_instance_derived_write;
  bool transport_layer_padding = false;
  std::optional<ConnectionEnrolment> connection_enrolment;
  bool sequence_watermarking_enabled = false;
  // The client's carrier traffic generator; absent or without steps: the carrier's data is read
  // and thrown away.
  std::optional<TrafficGenerator> embedded_traffic_generator;
};

// "missing tlsmirror primary key", or "tlsmirror primary key must be standard base64 and decode
// to 32 bytes".
Result<std::array<uint8_t, 32>> DecodePrimaryKey(const std::string& text);

// Runs the carrier's real TLS client handshake on the given stream (one end of the in-memory
// pipe) under ctx; the TLS connection, or the handshake's error.
using CarrierHandshake = std::function<net::Task<Result<net::ConnPtr>>(const context::Context& ctx,
                                                                       net::ConnPtr pipe)>;

// Dials the control connection of connection enrolment: (context, network, "host:port").
using EnrollmentDialer = std::function<net::Task<Result<net::ConnPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;

struct ClientConfig {
  Config config;
  std::string server_name;           // the carrier's server name
  bool skip_cert_verify = false;
  std::string forward_address_hint;  // the server name when server_name is empty
  CarrierHandshake handshake;        // the carrier TLS client (required)
  EnrollmentDialer enrollment_dialer;  // with connection enrolment: reaches the server again
};

// The hidden connection over conn (the connection to the TLSMirror server). Before the mirror
// exists an error leaves conn to the caller; after, a failure closes it. Writes may start at
// once: they wait until the carrier's first encrypted record has gone out.
net::Task<Result<net::ConnPtr>> Dial(const context::Context& ctx, net::ConnPtr conn,
                                     const ClientConfig& cfg);

// "tlsmirror: carrier handshake failed", the cause of a Dial whose carrier handshake failed.
const Error& ErrCarrierHandshake();

// The server side: mirrors the TLS session of client (the accepted connection) onto dest (the
// connection to the real TLS server) and returns the hidden connection once the client's first
// hidden record has opened. It fails when the mirror ends first (the cancellation error), when
// ctx ends first, or on a bad key (both connections are then closed). The mirror and the hidden
// connection live under ctx.
net::Task<Result<net::ConnPtr>> ServeConnReady(const context::Context& ctx, net::ConnPtr client,
                                               net::ConnPtr dest, const Config& cfg);

}  // namespace orvane::transport::tlsmirror
