// Kinds of sniffer, the protocols whose first bytes reveal a host name, and the interfaces that
// sniffers implement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/kinds.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace orvane::constant::sniffer {

enum class Type : int64_t { kTLS, kHTTP, kQUIC };

// "TLS", "HTTP", "QUIC"; "Unknown" for any other value.
std::string_view String(Type t);

// The answer of a sniffer over the bytes seen so far: a host (err nil), or an error. need > 0
// marks the error that asks for at least that many bytes, counted from the start of the data,
// before the sniffer can decide; any other error is final.
struct SniffResult {
  std::string host;
  Error err;
  int64_t need = 0;
  bool Ok() const { return !err; }
};

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // "tls", "http" or "quic".
  virtual std::string_view Protocol() const = 0;
  virtual SniffResult SniffData(std::span<const uint8_t> data) const = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Applies a sniffed host to a flow's record (the dispatcher checks the name first).
using ReplaceDomain = std::function<void(Metadata& m, const std::string& host)>;

// A sniffer that watches several packets of a UDP flow instead of one buffer.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) const = 0;
};

}  // namespace orvane::constant::sniffer
