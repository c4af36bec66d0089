/*
 * Gives the sniffers their shared parts: error values, the three kinds of answer, the check of a
 * found name and the port test. A parser answers with a host, a final error or a demand for n
 * bytes, and only the demand sets the count. Each error is a function-local static, built on first
 * call and then returned by reference.
 */
#include "component/sniffer/sniffer.h"

namespace orvane::component::sniffer {

#define ORVANE_SNIFFER_ERROR(fn, text)       \
  const Error& fn() {                        \
    static const Error e = Error::New(text); \
    return e;                                \
  }
ORVANE_SNIFFER_ERROR(ErrAllSnifferFailed, "all sniffer failed")
ORVANE_SNIFFER_ERROR(ErrUnsupportedSniffer, "unsupported sniffer")
ORVANE_SNIFFER_ERROR(ErrNoClue, "not enough information for making a decision")
ORVANE_SNIFFER_ERROR(ErrNotHTTP, "not an HTTP")
ORVANE_SNIFFER_ERROR(ErrHostIsIP, "host is ip")
ORVANE_SNIFFER_ERROR(ErrNotClientHello, "not client hello")
ORVANE_SNIFFER_ERROR(ErrNotTLSHeader, "not TLS header")
ORVANE_SNIFFER_ERROR(ErrNotQUIC, "not QUIC")
ORVANE_SNIFFER_ERROR(ErrNotQUICInitial, "not QUIC initial packet")
ORVANE_SNIFFER_ERROR(ErrQUICDecrypt, "QUIC decryption failed")
#undef ORVANE_SNIFFER_ERROR

SniffResult Host(std::string h) { return SniffResult{std::move(h), Error(), 0}; }
SniffResult Final(const Error& e) { return SniffResult{{}, e, 0}; }
SniffResult NeedAtLeast(int64_t n) {
  return SniffResult{{}, Errorf("%w, need at least length: %d", ErrNoClue(), n), n};
}

bool IsValidSniffHost(std::string_view s) {
  if (s == ".") return false;
  size_t n = s.size();
  if (n == 0 || n > 254 || (n == 254 && s.back() != '.')) return false;
  bool non_numeric = false;
  // Starting as if after a dot makes a leading "." or "-" fail the same checks as one inside the
  // name.
  char last = '.';
  size_t part_len = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

BaseSniffer::BaseSniffer(PortRanges ports, uint16_t default_port) : ports_(std::move(ports)) {
  // With a default of 443, an empty list becomes the single range 443 to 443.
  if (ports_.empty()) ports_ = PortRanges({utils::Range<uint16_t>(default_port, default_port)});
}

bool BaseSniffer::SupportPortOf(uint16_t port) const { return ports_.Check(port); }

}  // namespace orvane::component::sniffer
