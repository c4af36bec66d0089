// Browser hello identities: the fixed shapes, the seeded randomized shape, the fingerprint words
// that select them, and the two hello editors (WebSocket's ALPN, and a hello without the hybrid
// post-quantum group).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "component/tls/client/shapes.h"

namespace orvane::component::tls::client {

// Probabilities of the randomized shape's choices (each 0..1).
struct Weights {
  double tls13_max = 0.5;          // offer TLS 1.3 as the highest version
  double first_key_share_p256 = 0.5;  // the first key share is P-256 (else X25519)
  double grease = 0.5;
  double shuffle_extensions = 0.5;
  double hybrid_group = 0.5;       // offer X25519MLKEM768 (first, with a share)
  double alpn_h2 = 0.7;
  double chacha_first = 0.3;
};

struct HelloID {
  std::string client;   // "Chrome", "Firefox", ..., "Randomized"
  std::string version;  // "133", "120", "0", ...
  std::optional<uint64_t> seed;
  std::optional<Weights> weights;
  bool empty() const { return client.empty(); }
};

// The shape behind an identity; null for an identity this client has no shape for.
ShapePtr ShapeOf(const HelloID& id);

// A randomized shape drawn deterministically from a seed and weights.
ShapePtr RandomizedShape(uint64_t seed, const Weights& w);

// The fingerprint words of the engine, and the one random choice of the process. Made once by
// the engine at start (with its random source) and shared read-only; only the "random" choice is
// drawn lazily, once, under a run-once guard.
class Fingerprints {
 public:
  using RandomFn = std::function<uint64_t()>;
  explicit Fingerprints(RandomFn random);
  // "" and "none": no identity. "random": the process's random choice. A word of the table: its
  // identity. Anything else: a warning and no identity. Words match exactly.
  std::optional<HelloID> GetFingerprint(const std::string& word);
  const std::map<std::string, HelloID>& Table() const { return table_; }

 private:
  HelloID PickRandom();
  RandomFn random_;
  std::map<std::string, HelloID> table_;
  std::once_flag once_;
  HelloID random_choice_;
};

// The hello editors: rebuild the prepared hello after the change.
// Asks only for HTTP/1.1 (the first ALPN extension is replaced, or one is appended).
Status EditWebsocketHello(HandshakeState& st);
// Removes X25519MLKEM768 from every supported-groups extension and its share from every
// key-share extension; the other entries keep their order.
Status EditRemoveX25519MLKEM768(HandshakeState& st);

}  // namespace orvane::component::tls::client
