// Handshake messages (and ECH configuration lists) come from any server the client dials, before anything about it is known:
// every parser must refuse what does not fit its declared lengths without crashing or reading
// past the input, and what it accepts must respect the bounds the handshake relies on. The
// first byte picks the message type, the second whether TLS 1.3 forms are read.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/ech/echparser.h"
#include "component/tls/client/hello.h"
#include "component/tls/client/messages.h"

using namespace orvane::component::tls::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t type = data[0];
  bool tls13 = data[1] & 1;
  std::span<const uint8_t> body(data + 2, size - 2);
  (void)ParseAny(type, body, tls13);
  if (auto sh = ParseServerHello(body)) {
    if (sh->session_id.size() > 32) std::abort();
    if (sh->retry != (sh->random == kHelloRetryRandom)) std::abort();
  }
  if (auto ee = ParseEncryptedExtensions(body)) {
    if (ee->has_alpn && ee->alpn.empty()) std::abort();
  }
  if (auto c = ParseCertificate(body, tls13)) {
    for (const auto& der : c->certificates)
      if (der.empty()) std::abort();
  }
  if (auto t = ParseNewSessionTicket(body, true)) {
    if (t->ticket.empty() || t->lifetime > 604800) std::abort();
  }
  // The readers the hello editors use on extension bodies.
  if (auto a = ParseAlpnBody(body)) {
    if (AlpnBody(*a) != Bytes(body.begin(), body.end())) std::abort();
  }
  if (auto g = ParseGroupsBody(body)) {
    if (GroupsBody(*g) != Bytes(body.begin(), body.end())) std::abort();
  }
  if (auto k = ParseKeySharesBody(body)) {
    if (KeySharesBody(*k) != Bytes(body.begin(), body.end())) std::abort();
  }
  // ECH configuration lists come from settings, DNS answers and servers' retry configurations.
  if (auto l = orvane::component::ech::ParseECHConfigList(body)) {
    for (const auto& c : *l)
      if (c.raw.size() != size_t(c.Length) + 4) std::abort();
  }
  return 0;
}
