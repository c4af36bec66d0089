// The sniffers: the TLS ClientHello, HTTP/1 and HTTP/2 request and QUIC Initial readers that find
// the real destination name of a connection in its first bytes, and the dispatcher that runs them
// (dispatcher.h). Parsers work on a prefix of the stream and never consume anything: they answer a
// host, a need for more bytes counted from the start, or a final error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/utils/ranges.h"
#include "constant/sniffer/sniffer.h"

namespace orvane::component::sniffer {

using constant::sniffer::SniffResult;

const Error& ErrAllSnifferFailed();    // "all sniffer failed"
const Error& ErrUnsupportedSniffer();  // "unsupported sniffer"
const Error& ErrNoClue();              // "not enough information for making a decision"
const Error& ErrNotHTTP();             // "not an HTTP"
const Error& ErrHostIsIP();            // "host is ip"
const Error& ErrNotClientHello();      // "not client hello"
const Error& ErrNotTLSHeader();        // "not TLS header"
const Error& ErrNotQUIC();             // "not QUIC"
const Error& ErrNotQUICInitial();      // "not QUIC initial packet"
const Error& ErrQUICDecrypt();         // "QUIC decryption failed"

// The answers a parser gives.
SniffResult Host(std::string h);
SniffResult Final(const Error& e);
// "not enough information for making a decision, need at least length: <n>", wrapping ErrNoClue.
SniffResult NeedAtLeast(int64_t n);

// Whether a sniffed name may be used: not ".", and a valid domain name (letters, digits, "_", "-",
// "."; labels of 1 to 63; at most 253 characters, 254 with a final dot; not only digits and dots).
bool IsValidSniffHost(std::string_view host);

using PortRanges = utils::IntRanges<uint16_t>;

// The part every sniffer shares: its port ranges (the default port when none were configured).
class BaseSniffer {
 public:
  BaseSniffer(PortRanges ports, uint16_t default_port);
  bool SupportPortOf(uint16_t port) const;

 private:
  PortRanges ports_;
};

// The TLS record layer: the server name of the ClientHello the records carry.
SniffResult SniffTLS(std::span<const uint8_t> data);
// A handshake message that should be a ClientHello: its server name.
SniffResult ReadClientHello(std::span<const uint8_t> data);

// HTTP/1 request line and Host header, or HTTP/2 with prior knowledge (:authority or host).
SniffResult SniffHTTP(std::span<const uint8_t> data);

class TLSSniffer final : public constant::sniffer::Sniffer, BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), 443) {}
  std::string_view Protocol() const override { return "tls"; }
  SniffResult SniffData(std::span<const uint8_t> data) const override { return SniffTLS(data); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::kTCP; }
  bool SupportPort(uint16_t port) const override { return SupportPortOf(port); }
};

class HTTPSniffer final : public constant::sniffer::Sniffer, BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), 80) {}
  std::string_view Protocol() const override { return "http"; }
  SniffResult SniffData(std::span<const uint8_t> data) const override { return SniffHTTP(data); }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::kTCP; }
  bool SupportPort(uint16_t port) const override { return SupportPortOf(port); }
};

}  // namespace orvane::component::sniffer
