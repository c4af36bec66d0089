// ShadowsocksR obfs plugins: the lowest layer of a ShadowsocksR stream, right on the raw TCP
// connection. Each disguises only the opening of the connection (a fake HTTP request, a random
// head, or a TLS 1.2 session resumption) and then passes the stream through; datagrams never pass
// an obfs plugin.
//
// Reads hand out at least one byte, as every engine connection does: a response head, random head
// or server flight that arrives over several reads is collected (at most kMaxHeadSize bytes)
// before the first payload byte is handed out. Writes that reach the wrapped connection are
// serialised by a lock of the connection, since the reading side may also write (the TLS
// imitation's second flight, random_head's held-back bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/net/conn.h"

namespace orvane::transport::ssr::obfs {

// The most bytes of an opening answer (HTTP response head, server flight) collected.
inline constexpr size_t kMaxHeadSize = 32 * 1024;
// Read buffer size of the plugins.
inline constexpr size_t kReadSize = 32 * 1024;

struct Base {
  std::string host;  // the server address (name or IP literal, no port)
  int port = 0;
  std::vector<uint8_t> key;
  size_t iv_size = 0;
  std::string param;  // obfs-param
  clock::ClockPtr clock;  // the engine clock (wall time of the TLS hello)
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// "Obfs %s not supported" for an unknown name (matched exactly).
Result<Picked> PickObfs(std::string_view name, Base base);

// The plugin names of the registry.
std::vector<std::string_view> ObfsNames();

// The browser identifications of the fake HTTP requests (250 entries).
const std::vector<std::string>& UserAgents();

// Errors of the TLS imitation.
const Error& ErrTLSTooShort();       // "tls1.2_ticket_auth too short data"
const Error& ErrTLSHmac();           // "tls1.2_ticket_auth hmac verifying failed"
const Error& ErrTLSMagic();          // "tls1.2_ticket_auth incorrect magic number"
// A response head without its blank line within kMaxHeadSize bytes.
const Error& ErrHTTPHeadTooLong();   // "http_simple response head too long"

namespace detail {
// Building blocks of the TLS imitation, for tests and the test server.
// HMAC-SHA1 keyed with key || client_id, first 10 bytes.
std::vector<uint8_t> TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                std::span<const uint8_t> data);
// The ClientHello for host and a ticket of ticket_len random bytes at Unix time `now`.
std::vector<uint8_t> ClientHello(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                 std::string_view host, size_t ticket_len, uint32_t now);
// The host name of one connection: param, else host; empty when it ends in a digit.
std::string TicketHost(const Base& b);
}  // namespace detail

}  // namespace orvane::transport::ssr::obfs
