// Address validation by Retry, for a server: a client's first Initial without a token is answered
// with a Retry packet whose token seals the client's address, the connection ID the client first
// chose and the one the Retry gives it; the client's next Initial returns the token, and one that
// opens, names the same address and connection ID and is still fresh starts the connection with
// the client's address proven (no anti-amplification limit) and both IDs in the server's transport
// parameters, where the client checks them.
//
// Also the stateless reset, the other packet a demultiplexer sends on its own: each connection ID
// an endpoint issues gets a reset token derived from the ID under a key of the endpoint's, so that
// after the connection's state is gone a packet to that ID can still be answered with a datagram
// ending in the token, which the peer recognises and closes on.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/clock/clock.h"
#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::endpoint {

using Bytes = std::vector<uint8_t>;

// One server's tokens: sealed under a random key of its own (tokens of another server or of an
// earlier run do not open). Used from one task at a time. Tokens age on `clock`, the clock of the
// listener's connections.
class RetryValidator {
 public:
  explicit RetryValidator(clock::ClockPtr clock,
                          std::chrono::seconds validity = std::chrono::seconds(10));

  // The Retry packet answering initial (a client's first Initial, as parsed) from address (the
  // client's address in a stable text form, e.g. "ip:port").
  Result<Bytes> MakeRetry(const wire::Header& initial, std::string_view address);

  struct Validated {
    Bytes original_dcid;  // what the client's first Initial was sent to
    Bytes retry_scid;     // the connection ID the Retry gave, where the client sends now
  };
  // What the token of initial proves for address; nullopt when there is no token or it does not
  // open, names another address or connection ID, or is older than the validity.
  std::optional<Validated> Check(const wire::Header& initial, std::string_view address);

 private:
  clock::ClockPtr clock_;
  std::chrono::seconds validity_;
  crypto::aead::AeadPtr aead_;
};

using ResetToken = std::array<uint8_t, 16>;

// The token of cid under key (HMAC-SHA256, cut to 16 bytes).
ResetToken StatelessResetToken(std::span<const uint8_t> key, std::span<const uint8_t> cid);

// A stateless reset answering a short-header datagram of received_size bytes sent to cid; nullopt
// when the datagram is too small to answer with a smaller one (answers are always smaller, so two
// endpoints that both lost state cannot keep resetting each other).
std::optional<Bytes> MakeStatelessReset(std::span<const uint8_t> key, std::span<const uint8_t> cid,
                                        size_t received_size);

}  // namespace orvane::transport::quic::endpoint
