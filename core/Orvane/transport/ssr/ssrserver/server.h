// A ShadowsocksR server for tests and benchmarks, written from the wire tables independently of
// the client plugins: the server halves of every obfs and protocol plugin, and a loopback server
// that accepts streams (target address first, then relayed to that target) and datagrams (each
// relayed to its target through one socket, answers sent back to the last client).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/netip/destination.h"
#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::ssrserver {

struct Config {
  std::string cipher = "dummy";  // "dummy" (no encryption) or a stream cipher name
  std::string password;
  std::string obfs = "plain";
  std::string protocol = "origin";
  std::string protocol_param;  // the same text the client has
  // Opening answers (HTTP response head, TLS server flight, random head) go out in writes of at
  // most this many bytes, each after a short pause; 0: one write.
  size_t split_answer = 0;
};

// What the server saw of one stream, for tests.
struct Seen {
  std::string http_head;                 // the request head of the HTTP obfs
  std::vector<uint8_t> client_hello;     // the ClientHello record of the TLS imitation
  std::vector<uint8_t> random_head;      // the random head
  std::vector<uint8_t> client_id;        // auth data of the protocol: client id (4 bytes)
  uint32_t connection_id = 0;
  uint32_t user_id = 0;
};

// The key and IV size of a cipher name, as both ends derive them.
struct KeyInfo {
  std::vector<uint8_t> key;
  size_t iv_size = 0;
};
KeyInfo DeriveKey(const std::string& cipher, const std::string& password);
int ObfsOverhead(const std::string& obfs);

// The server half of a protocol plugin's stream framing.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  virtual Status Decode(tools::Buffer& dst, tools::Buffer& src) = 0;  // from the client
  virtual Status Encode(tools::Bytes& dst, std::span<const uint8_t> b) = 0;  // to the client
};
struct Params {
  std::vector<uint8_t> key;
  std::vector<uint8_t> iv;  // the client's IV
  int overhead = 0;
  protocol::UserData user;
  Seen* seen = nullptr;
};
Params ServerParams(const Config& cfg, std::vector<uint8_t> iv);
Result<std::unique_ptr<StreamCodec>> NewStreamCodec(const Config& cfg, Params p);

// Runs the server side of obfs, cipher and protocol on an accepted connection and returns the
// plaintext stream (the client's first bytes are the target address; writes go back framed).
net::Task<Result<net::ConnPtr>> Handshake(net::ConnPtr raw, const Config& cfg, Seen* seen);

// The server side of the protocol's datagram form, around the stream cipher's.
class PacketCodec {
 public:
  virtual ~PacketCodec() = default;
  // A datagram from the client (cipher and protocol removed): SOCKS address and payload.
  virtual Result<tools::Bytes> Open(std::span<const uint8_t> datagram) = 0;
  // A datagram to the client from SOCKS address and payload.
  virtual Result<tools::Bytes> Seal(std::span<const uint8_t> plain) = 0;
};
std::unique_ptr<PacketCodec> NewPacketCodec(const Config& cfg);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens for TCP and UDP on 127.0.0.1 with one port number.
  static Result<std::shared_ptr<Server>> Start(const net::Executor& ex, Config cfg);
  uint16_t Port() const { return port_; }
  void Close();
  // The last stream's observations.
  Seen LastSeen() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  size_t Streams() const {
    std::lock_guard<std::mutex> l(mu_);
    return streams_;
  }
  // The last handshake failure's text (empty when none).
  std::string LastError() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_error_;
  }

 private:
  net::Task<void> AcceptLoop();
  net::Task<void> ServeStream(net::ConnPtr raw);
  net::Task<void> UdpLoop();
  net::Task<void> UdpReplies(net::PacketConnPtr out);
  void Note(const Seen* seen, const Error& err);

  net::Executor ex_;
  Config cfg_;
  uint16_t port_ = 0;
  std::shared_ptr<net::Listener> listener_;
  net::PacketConnPtr udp_;
  mutable std::mutex mu_;
  Seen last_;
  size_t streams_ = 0;
  std::string last_error_;
  net::NetAddrPtr udp_client_;
  std::unique_ptr<PacketCodec> packets_;
};

}  // namespace orvane::transport::ssr::ssrserver
