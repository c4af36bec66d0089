// Address validation by Retry, for a server: a client's first Initial without a token is answered
// with a Retry packet whose token seals the client's address, the connection ID the client first
// chose and the one the Retry gives it; the client's next Initial returns the token, and one that
// opens, names the same address and connection ID and is still fresh starts the connection with
// the client's address proven (no anti-amplification limit) and both IDs in the server's transport
// parameters, where the client checks them.
#pragma once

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
// earlier run do not open). Used from one task at a time.
class RetryValidator {
 public:
  explicit RetryValidator(clock::ClockPtr clock = clock::System(),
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

}  // namespace orvane::transport::quic::endpoint
