// What a client sends at the start of a proxied stream, and what a server answers: the request
// and response readers must never overrun, must take no more than they were given, and must
// agree with themselves when the same bytes arrive in chunks.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/hysteria2/protocol.h"

using namespace orvane::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  TCPRequest whole;
  const ParseState s = ParseTCPRequest(in, true, &whole);
  if (s == ParseState::kComplete) {
    if (whole.consumed > size || whole.address.size() > kMaxAddressLength) std::abort();
    // Every shorter prefix is incomplete; the consumed prefix alone parses to the same request.
    TCPRequest again;
    if (ParseTCPRequest(in.first(whole.consumed), true, &again) != ParseState::kComplete ||
        again.address != whole.address || again.consumed != whole.consumed) {
      std::abort();
    }
    if (whole.consumed > 0) {
      TCPRequest shorter;
      if (ParseTCPRequest(in.first(whole.consumed - 1), true, &shorter) != ParseState::kIncomplete) {
        std::abort();
      }
    }
  }
  TCPRequest untyped;
  (void)ParseTCPRequest(in, false, &untyped);
  TCPResponse r;
  if (ParseTCPResponse(in, &r) == ParseState::kComplete &&
      (r.consumed > size || r.message.size() > kMaxMessageLength)) {
    std::abort();
  }
  return 0;
}
