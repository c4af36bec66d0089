#include "component/tls/client/shapes.h"

#include <algorithm>

#include "common/netip/netip.h"

namespace orvane::component::tls::client {

namespace {

uint16_t DrawGrease() {
  uint8_t b;
  RandomBytes({&b, 1});
  uint8_t n = (b & 0xf0) | 0x0a;
  return static_cast<uint16_t>(n << 8 | n);
}

// Uniform in [0, n).
size_t Below(size_t n) {
  uint64_t v;
  RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return static_cast<size_t>(v % n);
}

bool IsIPLiteral(const std::string& name) {
  return static_cast<bool>(netip::ParseAddr(name));
}

}  // namespace

Result<HandshakeState> SpecShape::Prepare(const HelloParams& p) const {
  const ShapeSpec& s = spec_;
  HandshakeState st;
  ClientHello& h = st.hello;
  RandomBytes(h.random);
  if (!s.empty_session_id) {
    h.session_id.resize(32);
    RandomBytes(h.session_id);
  }
  // Two GREASE extensions must differ; groups and key shares share one value.
  uint16_t g_suite = DrawGrease(), g_group = DrawGrease(), g_version = DrawGrease(),
           g_ext1 = DrawGrease(), g_ext2 = DrawGrease(), g_sig = DrawGrease();
  while (g_ext2 == g_ext1) g_ext2 = DrawGrease();
  const bool tls13 = p.max_version >= kTls13;
  const bool tls12 = p.min_version <= kTls12;

  const auto& suites = p.cipher_suites.empty() ? s.cipher_suites : p.cipher_suites;
  for (uint16_t c : suites) {
    if (c == kGreasePlaceholder) {
      h.cipher_suites.push_back(g_suite);
      continue;
    }
    bool is13 = (c >> 8) == 0x13;
    if ((is13 && !tls13) || (!is13 && !tls12)) continue;
    h.cipher_suites.push_back(c);
  }
  const auto& groups = p.groups.empty() ? s.groups : p.groups;
  const auto& share_groups = p.key_share_groups.empty() ? s.key_share_groups : p.key_share_groups;
  const auto& alpn = p.alpn.empty() ? s.alpn : p.alpn;

  auto sigalgs = [&](const std::vector<uint16_t>& list) {
    Writer w;
    size_t at = w.Open(2);
    for (uint16_t a : list) w.U16(a == kGreasePlaceholder ? g_sig : a);
    w.Close(at, 2);
    return w.Take();
  };

  int grease_ext = 0;
  std::vector<Extension> exts;
  for (uint16_t type : s.extensions) {
    Writer w;
    if (type == kGreasePlaceholder) {
      // The first GREASE extension is empty, the second carries one zero byte.
      Extension e{grease_ext == 0 ? g_ext1 : g_ext2, {}};
      if (grease_ext++ > 0) e.data.push_back(0);
      exts.push_back(std::move(e));
      continue;
    }
    switch (type) {
      case kExtServerName: {
        if (p.server_name.empty() || IsIPLiteral(p.server_name)) continue;
        size_t list = w.Open(2);
        w.U8(0);
        size_t n = w.Open(2);
        w.Put(p.server_name);
        w.Close(n, 2);
        w.Close(list, 2);
        break;
      }
      case kExtExtendedMasterSecret:
      case kExtSessionTicket:
      case kExtSct:
        if (type == kExtExtendedMasterSecret && !tls12) continue;
        break;
      case kExtRenegotiationInfo:
        if (!tls12) continue;
        w.U8(0);
        break;
      case kExtSupportedGroups: {
        std::vector<uint16_t> gs;
        for (uint16_t g : groups) gs.push_back(g == kGreasePlaceholder ? g_group : g);
        w.Put(GroupsBody(gs));
        break;
      }
      case kExtEcPointFormats:
        w.U8(1);
        w.U8(0);
        break;
      case kExtAlpn:
        if (alpn.empty()) continue;
        w.Put(AlpnBody(alpn));
        break;
      case kExtStatusRequest:
        w.U8(1);
        w.U16(0);
        w.U16(0);
        break;
      case kExtSignatureAlgorithms:
        w.Put(sigalgs(s.signature_algorithms));
        break;
      case kExtSignatureAlgorithmsCert:
        w.Put(sigalgs(s.signature_algorithms_cert));
        break;
      case kExtDelegatedCredentials:
        w.Put(sigalgs(s.delegated_credentials));
        break;
      case kExtKeyShare: {
        if (!tls13) continue;
        std::vector<KeyShareEntry> shares;
        for (uint16_t g : share_groups) {
          if (g == kGreasePlaceholder) {
            shares.push_back({g_group, Bytes{0}});
            continue;
          }
          auto k = GenerateKeyShare(g);
          if (!k) return Fail(k.error());
          shares.push_back({g, k->public_share});
          st.keys.push_back(std::move(*k));
        }
        w.Put(KeySharesBody(shares));
        break;
      }
      case kExtPskKeyExchangeModes:
        if (!tls13) continue;
        w.U8(1);
        w.U8(s.psk_modes);
        break;
      case kExtSupportedVersions: {
        if (!tls13) continue;
        size_t at = w.Open(1);
        for (uint16_t v : s.versions) {
          if (v == kGreasePlaceholder) {
            w.U16(g_version);
            continue;
          }
          if (v > p.max_version || v < p.min_version) continue;
          w.U16(v);
        }
        w.Close(at, 1);
        break;
      }
      case kExtCompressCertificate: {
        size_t at = w.Open(1);
        for (uint16_t a : s.cert_compression) w.U16(a);
        w.Close(at, 1);
        break;
      }
      case kExtApplicationSettings:
      case kExtApplicationSettingsOld: {
        size_t at = w.Open(2);
        for (const auto& a : s.application_settings) {
          size_t n = w.Open(1);
          w.Put(a);
          w.Close(n, 1);
        }
        w.Close(at, 2);
        break;
      }
      case kExtRecordSizeLimit:
        w.U16(s.record_size_limit);
        break;
      case kExtEncryptedClientHello: {
        if (!s.grease_ech || !tls13) continue;
        // An outer ECH extension with random contents (a GREASE ECH of the draft's form).
        w.U8(0);      // outer
        w.U16(0x0001);  // HKDF-SHA256
        w.U16(0x0001);  // AES-128-GCM
        uint8_t id[1];
        RandomBytes(id);
        w.U8(id[0]);
        Bytes enc(32), payload(144 + 32 * Below(4));
        RandomBytes(enc);
        RandomBytes(payload);
        w.PutPrefixed(2, enc);
        w.PutPrefixed(2, payload);
        break;
      }
      case kExtPadding:
        break;  // sized below
      default:
        continue;  // a type this client cannot fill is left out
    }
    exts.push_back({type, w.Take()});
  }
  if (s.shuffle_extensions) {
    // Shuffle everything but GREASE and the pre-shared key, which stay where they are.
    std::vector<size_t> slots;
    for (size_t i = 0; i < exts.size(); ++i)
      if (!IsGrease(exts[i].type) && exts[i].type != kExtPreSharedKey) slots.push_back(i);
    for (size_t i = slots.size(); i > 1; --i) {
      size_t j = Below(i);
      std::swap(exts[slots[i - 1]], exts[slots[j]]);
    }
  }
  h.extensions = std::move(exts);
  if (auto* pad = h.Find(kExtPadding)) {
    pad->data.clear();
    size_t unpadded = h.Marshal().size() - 4;  // without the padding extension's header
    bool want = s.boring_padding && unpadded > 0xff && unpadded < 0x200;
    if (!want) {
      h.extensions.erase(h.extensions.begin() + (pad - h.extensions.data()));
    } else {
      size_t len = 0x200 - unpadded;
      pad->data.assign(len >= 4 + 1 ? len - 4 : 1, 0);
    }
  }
  st.raw = h.Marshal();
  return st;
}

ShapePtr OwnShape() {
  static const ShapePtr own = std::make_shared<SpecShape>(ShapeSpec{
      .client = "Velora",
      .version = "1",
      .cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256,
                        kEcdheEcdsaAes128Gcm, kEcdheRsaAes128Gcm, kEcdheEcdsaAes256Gcm,
                        kEcdheRsaAes256Gcm, kEcdheEcdsaChaCha20, kEcdheRsaChaCha20},
      .extensions = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                     kExtSupportedGroups, kExtEcPointFormats, kExtSessionTicket, kExtAlpn,
                     kExtSignatureAlgorithms, kExtKeyShare, kExtPskKeyExchangeModes,
                     kExtSupportedVersions},
      .groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupX25519MLKEM768},
      .key_share_groups = {kGroupX25519},
      .signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                               0x0807, 0x0603},
      .versions = {kTls13, kTls12},
  });
  return own;
}

}  // namespace orvane::component::tls::client
