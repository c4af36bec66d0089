/*
 * Builds the client's handshake record, parses the server's answer and expands both into
 * data-channel keys. The KeySource from NewClientKeySource goes through MarshalClientRecord to the
 * peer and must be kept, because DeriveClientKeyMaterial mixes the same bytes with the server's
 * randoms. OptionsString and PeerInfoText produce text that fits the record's string fields.
 * Parsing holds no state between calls: a record that is still incomplete fails, and the caller
 * starts again from its first byte with a longer buffer.
 */
#include "transport/openvpn/keymethod.h"

#include "transport/openvpn/hmac.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace orvane::transport::openvpn {

const Error& ErrKM2TooShort() {
  static const Error e = Error::New("key method 2 packet too short");
  return e;
}
const Error& ErrStringTruncated() {
  static const Error e = Error::New("openvpn string truncated");
  return e;
}

namespace {

// The wire form is a two-byte big-endian length that counts a closing zero byte, so "abc" becomes
// 0 4 a b c 0. An empty string is just the length 0, without the zero byte.
void AppendString(Bytes& b, const std::string& s) {
  if (s.empty()) {
    b.push_back(0);
    b.push_back(0);
    return;
  }
  // Cutting at 65534 leaves room for the zero byte, so the length is at most 65535 and fits its
  // two bytes.
  const size_t n = std::min<size_t>(s.size(), 65534);
  const size_t l = n + 1;
  b.push_back(static_cast<uint8_t>(l >> 8));
  b.push_back(static_cast<uint8_t>(l));
  b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
  b.push_back(0);
}

// Needs off <= b.size(), or the unsigned subtraction wraps. On failure off stays where it was,
// which ReadTrailing relies on.
Result<std::string> ReadString(std::span<const uint8_t> b, size_t& off) {
  if (b.size() - off < 2) return Fail(ErrStringTruncated());
  const size_t l = size_t(b[off]) << 8 | b[off + 1];
  if (b.size() - off - 2 < l) return Fail(ErrStringTruncated());
  std::string s(reinterpret_cast<const char*>(b.data() + off + 2), l);
  if (!s.empty() && s.back() == 0) s.pop_back();
  off += 2 + l;
  return s;
}

// Zero bytes before the keyword are skipped. A keyword that has only partly arrived does not
// match, so the caller still sees a truncated record.
bool LooksLikeControl(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (i == b.size()) return false;
  std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
  for (const char* k : {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING", "INFO_PRE",
                        "INFO", "RESTART", "HALT", "EXIT", "CR_RESPONSE"}) {
    if (rest.starts_with(k)) return true;
  }
  return false;
}

// The strings after the options may be absent, with a control message directly behind. Its letters
// then read as a length: "PU" is 0x5055, or 20565, usually more than is left. In that case the
// string counts as empty and off does not move, leaving the message for the next reader.
Result<std::string> ReadTrailing(std::span<const uint8_t> b, size_t& off) {
  auto s = ReadString(b, off);
  if (!s && s.error() == ErrStringTruncated() && LooksLikeControl(b.subspan(off))) return std::string();
  return s;
}

// P_hash of the TLS 1.0 PRF: a is the chain A(i) = HMAC(A(i-1)), and each output block is
// HMAC(A(i) + seed). Blocks are XORed into out, so two digests can be layered. For 48 bytes SHA1
// runs three rounds and uses 8 bytes of the last.
void PHash(const std::string& digest, std::span<const uint8_t> secret,
           std::span<const uint8_t> seed, std::span<uint8_t> out) {
  Hmac h(digest, secret);
  Bytes a = h.Sum({seed});
  size_t done = 0;
  while (done < out.size()) {
    Bytes chunk = h.Sum({a, seed});
    const size_t n = std::min(chunk.size(), out.size() - done);
    for (size_t i = 0; i < n; ++i) out[done + i] ^= chunk[i];
    done += n;
    a = h.Sum({a});
  }
}

}  // namespace

void OpenVPNPRF(std::span<const uint8_t> secret, std::string_view label,
                std::initializer_list<std::span<const uint8_t>> seeds, std::span<uint8_t> out) {
  Bytes seed(label.begin(), label.end());
  for (auto s : seeds) seed.insert(seed.end(), s.begin(), s.end());
  // Rounding up makes the halves share the middle byte when the length is odd; a 48-byte secret
  // splits into 24 and 24.
  const size_t h = (secret.size() + 1) / 2;
  // PHash only XORs, so leftover bytes in out would end up in the keys.
  std::fill(out.begin(), out.end(), 0);
  PHash("MD5", secret.first(h), seed, out);
  PHash("SHA1", secret.last(h), seed, out);
}

Result<KeySource> NewClientKeySource() {
  KeySource k;
  // RAND_bytes returns 1 on success only; going on after another result would derive keys from
  // bytes that are not random.
  if (RAND_bytes(k.pre_master.data(), 48) != 1 || RAND_bytes(k.random1.data(), 32) != 1 ||
      RAND_bytes(k.random2.data(), 32) != 1) {
    return Fail("openvpn: random source failed");
  }
  return k;
}

Bytes MarshalClientRecord(const KeySource& k, const std::string& options,
                          const std::string& username, const std::string& password,
                          const std::string& peer_info) {
  // Four zero bytes and the method number, then 48 + 32 + 32 random bytes, which puts the options
  // string at offset 117.
  Bytes b = {0, 0, 0, 0, 2};
  b.insert(b.end(), k.pre_master.begin(), k.pre_master.end());
  b.insert(b.end(), k.random1.begin(), k.random1.end());
  b.insert(b.end(), k.random2.begin(), k.random2.end());
  AppendString(b, options);
  AppendString(b, username);
  AppendString(b, password);
  AppendString(b, peer_info);
  return b;
}

Result<ServerRecord> ParseServerRecord(std::span<const uint8_t> b) {
  // 69 is 5 header bytes plus two 32-byte randoms; the server sends no pre-master secret.
  if (b.size() < 69) return Fail(ErrKM2TooShort());
  if (b[0] || b[1] || b[2] || b[3]) return Fail("invalid key method 2 prefix");
  // Only the low four bits name the method, so 0x12 is accepted as method 2.
  if ((b[4] & 0x0f) != 2) return Fail(Errorf("unsupported key method %d", int(b[4])));
  ServerRecord r;
  std::memcpy(r.random1.data(), b.data() + 5, 32);
  std::memcpy(r.random2.data(), b.data() + 37, 32);
  size_t off = 69;
  auto opt = ReadString(b, off);
  if (!opt) return Fail(Errorf("read options: %w", opt.error()));
  r.options = std::move(*opt);
  // Three more strings are stepped over and their text dropped; they matter only for finding where
  // the record ends.
  for (int i = 0; i < 3; ++i) {
    auto s = ReadTrailing(b, off);
    if (!s) return Fail(s.error());
  }
  r.consumed = off;
  return r;
}

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource& client, const ServerRecord& server,
                                            const SessionID& client_sid,
                                            const SessionID& server_sid, size_t key_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32)
    return Fail(Errorf("unsupported data cipher key length %d", key_len));
  std::array<uint8_t, 48> master;
  // The first randoms make the master secret; the second randoms and both session ids make the key
  // block. Seed order is client before server in both steps.
  OpenVPNPRF(client.pre_master, "OpenVPN master secret", {client.random1, server.random1}, master);
  std::array<uint8_t, 256> block;
  OpenVPNPRF(master, "OpenVPN key expansion",
             {client.random2, server.random2, client_sid, server_sid}, block);
  KeyMaterial m;
  // The block is four 64-byte slots: send cipher, send HMAC, receive cipher, receive HMAC. A
  // cipher key takes the first key_len bytes of its slot.
  m.send_cipher.assign(block.begin(), block.begin() + static_cast<long>(key_len));
  m.send_hmac.assign(block.begin() + 64, block.begin() + 128);
  m.recv_cipher.assign(block.begin() + 128, block.begin() + 128 + static_cast<long>(key_len));
  m.recv_hmac.assign(block.begin() + 192, block.end());
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(block.data(), block.size());
  return m;
}

std::string OptionsString(const std::string& proto, const std::string& cipher,
                          const std::string& auth, const std::string& comp_lzo) {
  const bool lzo = comp_lzo == "yes";
  const bool k256 = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  std::string s = "V4,dev-type tun,link-mtu ";
  s.append(lzo ? "1544" : "1550");
  s.append(",tun-mtu 1500,proto ");
  s.append(proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4");
  s.append(",");
  if (lzo) s.append("comp-lzo,");
  s.append("cipher ").append(cipher).append(",auth ").append(auth).append(",keysize ");
  s.append(k256 ? "256" : "128").append(",key-method 2,tls-client");
  return s;
}

std::string PeerInfoText(const std::string& cipher, const std::vector<std::string>& data_ciphers,
                         const std::string& comp_lzo, const std::map<std::string, std::string>& extra) {
  const bool lzo = comp_lzo == "yes";
  auto ver = extra.find("IV_VER");
  std::string ciphers;
  for (const auto& c : data_ciphers) ciphers += (ciphers.empty() ? "" : ":") + NormalizeCipher(c);
  // With no list to offer, the configured cipher is announced exactly as given, without
  // NormalizeCipher.
  if (data_ciphers.empty()) ciphers = cipher;
  std::string s = "IV_VER=";
  s.append(ver != extra.end() ? ver->second : std::string("Orvane-openvpn"));
  s.append("\nIV_PROTO=22\n");
  if (lzo) s.append("IV_LZO=1\n");
  s.append("IV_CIPHERS=").append(ciphers).append("\n");
  for (const auto& [k, v] : extra) {
    // Keys already written above are skipped so that none appears twice, and IV_PROTO cannot be
    // overridden. IV_LZO is held back only when this function wrote it. The rest follow in the
    // map's key order.
    if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS" || (lzo && k == "IV_LZO")) continue;
    s += k + "=" + v + "\n";
  }
  return s;
}

}  // namespace orvane::transport::openvpn
