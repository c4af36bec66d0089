#include "component/tls/client/fingerprint.h"

#include <algorithm>
#include <random>

#include "log/log.h"

namespace orvane::component::tls::client {

namespace {

constexpr uint16_t G = kGreasePlaceholder;

// Cipher suites of the Chromium family (TLS 1.3 first, then the ECDHE and RSA suites).
const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                             0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                             0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                              0x0805, 0x0501, 0x0806, 0x0601};

ShapeSpec Chrome(std::string version, bool pq, bool shuffle, bool ech, bool padding,
                 uint16_t alps) {
  ShapeSpec s;
  s.client = "Chrome";
  s.version = std::move(version);
  s.cipher_suites = kChromeSuites;
  s.extensions = {G,  kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                  kExtStatusRequest, kExtSignatureAlgorithms, kExtSct, kExtKeyShare,
                  kExtPskKeyExchangeModes, kExtSupportedVersions, kExtCompressCertificate};
  if (alps) s.extensions.push_back(alps);
  if (ech) s.extensions.push_back(kExtEncryptedClientHello);
  s.extensions.push_back(G);
  if (padding) s.extensions.push_back(kExtPadding);
  s.shuffle_extensions = shuffle;
  s.groups = pq ? std::vector<uint16_t>{G, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384}
                : std::vector<uint16_t>{G, kGroupX25519, kGroupP256, kGroupP384};
  s.key_share_groups = pq ? std::vector<uint16_t>{G, kGroupX25519MLKEM768, kGroupX25519}
                          : std::vector<uint16_t>{G, kGroupX25519};
  s.signature_algorithms = kChromeSigAlgs;
  s.versions = {G, kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {2};  // brotli
  s.application_settings = {"h2"};
  s.boring_padding = padding;
  s.grease_ech = ech;
  return s;
}

ShapeSpec Firefox() {
  ShapeSpec s;
  s.client = "Firefox";
  s.version = "120";
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                  kExtStatusRequest, kExtDelegatedCredentials, kExtSct, kExtKeyShare,
                  kExtSupportedVersions, kExtSignatureAlgorithms, kExtPskKeyExchangeModes,
                  kExtRecordSizeLimit, kExtCompressCertificate, kExtEncryptedClientHello};
  s.groups = {kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101};
  s.key_share_groups = {kGroupX25519MLKEM768, kGroupX25519, kGroupP256};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {kTls13, kTls12};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1, 2, 3};  // zlib, brotli, zstd
  s.record_size_limit = 0x4001;
  s.grease_ech = true;
  return s;
}

// Safari and iOS (Apple's TLS stack): GREASE, a long suite list with legacy suites, padding.
ShapeSpec Apple(std::string client, std::string version, bool compress) {
  ShapeSpec s;
  s.client = std::move(client);
  s.version = std::move(version);
  s.cipher_suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030,
                     0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c,
                     0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {G, kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups, kExtEcPointFormats, kExtAlpn, kExtStatusRequest,
                  kExtSignatureAlgorithms, kExtSct, kExtKeyShare, kExtPskKeyExchangeModes,
                  kExtSupportedVersions};
  if (compress) s.extensions.push_back(kExtCompressCertificate);
  s.extensions.push_back(G);
  s.extensions.push_back(kExtPadding);
  s.groups = {G, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.key_share_groups = {G, kGroupX25519};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                            0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {G, kTls13, kTls12, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1};  // zlib
  s.boring_padding = true;
  return s;
}

ShapeSpec Android() {
  ShapeSpec s;
  s.client = "Android";
  s.version = "11";
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                  kExtStatusRequest, kExtSignatureAlgorithms, kExtKeyShare,
                  kExtPskKeyExchangeModes, kExtSupportedVersions, kExtPadding};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  s.key_share_groups = {kGroupX25519};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {kTls13, kTls12};
  s.alpn = {"http/1.1"};
  s.boring_padding = true;
  return s;
}

ShapeSpec Renamed(ShapeSpec s, std::string client, std::string version) {
  s.client = std::move(client);
  s.version = std::move(version);
  return s;
}

const std::map<std::pair<std::string, std::string>, ShapePtr>& Shapes() {
  static const auto* shapes = [] {
    auto* m = new std::map<std::pair<std::string, std::string>, ShapePtr>();
    auto add = [&](ShapeSpec s) {
      auto key = std::make_pair(s.client, s.version);
      (*m)[key] = std::make_shared<SpecShape>(std::move(s));
    };
    add(Chrome("133", true, true, true, false, kExtApplicationSettings));
    add(Chrome("120", false, true, true, false, kExtApplicationSettingsOld));
    add(Chrome("100_PSK", false, false, false, true, kExtApplicationSettingsOld));
    add(Chrome("106", false, true, false, true, kExtApplicationSettingsOld));
    add(Chrome("114_PSK", false, true, false, true, kExtApplicationSettingsOld));
    add(Chrome("115_PQ", true, true, true, false, kExtApplicationSettingsOld));
    add(Chrome("115_PQ_PSK", true, true, true, false, kExtApplicationSettingsOld));
    add(Renamed(Chrome("83", false, false, false, true, 0), "Edge", "85"));
    add(Renamed(Chrome("70", false, false, false, true, 0), "360Browser", "7.5"));
    add(Renamed(Chrome("83", false, false, false, true, kExtApplicationSettingsOld), "QQBrowser", "11.1"));
    add(Firefox());
    add(Apple("Safari", "16.0", true));
    add(Apple("iOS", "14", false));
    add(Android());
    return m;
  }();
  return *shapes;
}

}  // namespace

ShapePtr ShapeOf(const HelloID& id) {
  if (id.client == "Randomized") {
    if (!id.seed) return nullptr;
    return RandomizedShape(*id.seed, id.weights.value_or(Weights{}));
  }
  auto it = Shapes().find({id.client, id.version});
  return it == Shapes().end() ? nullptr : it->second;
}

ShapePtr RandomizedShape(uint64_t seed, const Weights& w) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  ShapeSpec s;
  s.client = "Randomized";
  s.version = "0";
  bool grease = chance(w.grease);
  bool tls13 = chance(w.tls13_max);
  std::vector<uint16_t> aead13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> aead12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  if (chance(w.chacha_first)) {
    std::rotate(aead13.begin(), aead13.begin() + 2, aead13.end());
    std::rotate(aead12.begin(), aead12.begin() + 4, aead12.end());
  }
  std::shuffle(aead12.begin() + 1, aead12.end(), rng);
  if (grease) s.cipher_suites.push_back(G);
  if (tls13) s.cipher_suites.insert(s.cipher_suites.end(), aead13.begin(), aead13.end());
  s.cipher_suites.insert(s.cipher_suites.end(), aead12.begin(), aead12.end());
  bool hybrid = tls13 && chance(w.hybrid_group);
  uint16_t first = chance(w.first_key_share_p256) ? kGroupP256 : kGroupX25519;
  if (grease) s.groups.push_back(G);
  if (hybrid) s.groups.push_back(kGroupX25519MLKEM768);
  s.groups.push_back(first);
  for (uint16_t g : {kGroupX25519, kGroupP256, kGroupP384})
    if (g != first) s.groups.push_back(g);
  if (grease) s.key_share_groups.push_back(G);
  if (hybrid) s.key_share_groups.push_back(kGroupX25519MLKEM768);
  s.key_share_groups.push_back(first);
  s.signature_algorithms = kChromeSigAlgs;
  if (grease) s.versions.push_back(G);
  if (tls13) s.versions.push_back(kTls13);
  s.versions.push_back(kTls12);
  s.alpn = chance(w.alpn_h2) ? std::vector<std::string>{"h2", "http/1.1"}
                             : std::vector<std::string>{"http/1.1"};
  if (grease) s.extensions.push_back(G);
  s.extensions.insert(s.extensions.end(),
                      {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                       kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                       kExtSignatureAlgorithms, kExtKeyShare, kExtPskKeyExchangeModes,
                       kExtSupportedVersions});
  if (grease) s.extensions.push_back(G);
  s.shuffle_extensions = chance(w.shuffle_extensions);
  return std::make_shared<SpecShape>(std::move(s));
}

Fingerprints::Fingerprints(RandomFn random) : random_(std::move(random)) {
  auto id = [](std::string c, std::string v) { return HelloID{std::move(c), std::move(v), {}, {}}; };
  table_ = {
      {"chrome", id("Chrome", "133")},
      {"firefox", id("Firefox", "120")},
      {"safari", id("Safari", "16.0")},
      {"ios", id("iOS", "14")},
      {"android", id("Android", "11")},
      {"edge", id("Edge", "85")},
      {"360", id("360Browser", "7.5")},
      {"qq", id("QQBrowser", "11.1")},
      {"chrome120", id("Chrome", "120")},
      {"firefox120", id("Firefox", "120")},
      {"safari16", id("Safari", "16.0")},
      {"chrome_psk", id("Chrome", "100_PSK")},
      {"chrome_psk_shuffle", id("Chrome", "106")},
      {"chrome_padding_psk_shuffle", id("Chrome", "114_PSK")},
      {"chrome_pq", id("Chrome", "115_PQ")},
      {"chrome_pq_psk", id("Chrome", "115_PQ_PSK")},
      {"randomized", id("Randomized", "0")},
      {"random", HelloID{}},
  };
  // One randomized shape per run: its seed is drawn now; TLS 1.3 always, P-256 never first.
  Weights w;
  w.tls13_max = 1;
  w.first_key_share_p256 = 0;
  table_["randomized"].seed = random_();
  table_["randomized"].weights = w;
}

HelloID Fingerprints::PickRandom() {
  static const std::pair<const char*, int> kChoices[] = {
      {"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  uint64_t r = random_() % 12;
  std::string word;
  for (const auto& [w, weight] : kChoices) {
    if (r < static_cast<uint64_t>(weight)) {
      word = w;
      break;
    }
    r -= weight;
  }
  log::Debugln("initial random HelloID:%s", word);
  auto it = table_.find(word);
  if (it == table_.end()) {
    log::Warnln("error in initial random HelloID:%s", word);
    return HelloID{};
  }
  return it->second;
}

std::optional<HelloID> Fingerprints::GetFingerprint(const std::string& word) {
  if (word.empty() || word == "none") return std::nullopt;
  if (word == "random") {
    std::call_once(once_, [&] { random_choice_ = PickRandom(); });
    if (random_choice_.empty()) return std::nullopt;
    log::Debugln("use initial random HelloID:%s", random_choice_.client);
    return random_choice_;
  }
  auto it = table_.find(word);
  if (it == table_.end()) {
    log::Warnln("wrong clientFingerprint:%s", word);
    return std::nullopt;
  }
  log::Debugln("use specified fingerprint:%s", it->second.client);
  return it->second;
}

Status EditWebsocketHello(HandshakeState& st) {
  if (Extension* e = st.hello.Find(kExtAlpn)) {
    e->data = AlpnBody({"http/1.1"});
  } else {
    st.hello.extensions.push_back({kExtAlpn, AlpnBody({"http/1.1"})});
  }
  return st.Build();
}

Status EditRemoveX25519MLKEM768(HandshakeState& st) {
  for (auto& e : st.hello.extensions) {
    if (e.type == kExtSupportedGroups) {
      auto groups = ParseGroupsBody(e.data);
      if (!groups) return Fail(groups.error());
      std::erase(*groups, kGroupX25519MLKEM768);
      e.data = GroupsBody(*groups);
    } else if (e.type == kExtKeyShare) {
      auto shares = ParseKeySharesBody(e.data);
      if (!shares) return Fail(shares.error());
      std::erase_if(*shares, [](const KeyShareEntry& k) { return k.group == kGroupX25519MLKEM768; });
      e.data = KeySharesBody(*shares);
    }
  }
  return st.Build();
}

}  // namespace orvane::component::tls::client
