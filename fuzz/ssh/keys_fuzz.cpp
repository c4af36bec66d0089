// The key parsers on hostile text: private key files (OpenSSH format and PEM, no passphrase, so
// that an encrypted key stops before its key derivation), authorized-keys lines and wire-form
// public keys. Whatever the input: an error or a key, never a fault; a key that parses signs
// what its public key verifies.
#include <cstdlib>
#include <string_view>

#include "transport/ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::transport::ssh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = ParsePrivateKey(text, ""); k) {
    const uint8_t msg[3] = {1, 2, 3};
    auto sig = k->Sign(msg);
    if (!sig || !VerifySignature(k->Public(), k->Algorithm(), msg, *sig)) std::abort();
  }
  (void)ParseAuthorizedKey(text);
  (void)ParsePublicKey({data, size});
  return 0;
}
