#include "transport/sudoku/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/netip/hostport.h"
#include "common/netip/netip.h"

namespace orvane::transport::sudoku {

namespace {

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Status CryptoRandomByte(uint8_t* b) {
  if (RAND_bytes(b, 1) != 1) return Fail(Error::New("random source failed"));
  return Ok();
}

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Task<Status> ReadFull(net::Conn& r, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await r.Read(b.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Ok();
}

Result<std::string> NormalizeMultiplexMode(std::string_view s) {
  std::string v = Lower(Trim(s));
  if (v.empty() || v == "off") return std::string("off");
  if (v == "auto" || v == "on") return v;
  return Fail(Errorf("%q, must be one of: off, auto, on", std::string(s)));
}

Result<std::string> NormalizeTableType(std::string_view s) {
  auto v = obfs::NormalizeASCIIMode(s);
  if (!v) {
    return Fail(Error::New("table-type must be prefer_ascii, prefer_entropy, "
                           "up_ascii_down_entropy, or up_entropy_down_ascii"));
  }
  return *v;
}

bool IsLegacyHTTPMaskMode(std::string_view mode) {
  std::string m = Lower(Trim(mode));
  return m.empty() || m == "legacy";
}

std::vector<TablePtr> ProtocolConfig::CandidateTables() const {
  if (!tables.empty()) return tables;
  if (table) return {table};
  return {};
}

Status ProtocolConfig::Validate() const {
  if (!table && tables.empty()) return Fail(Error::New("table cannot be nil (or provide tables)"));
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i]) return Fail(Errorf("tables[%d] cannot be nil", i));
  }
  if (key.empty()) return Fail(Error::New("key cannot be empty"));
  if (aead_method != "aes-128-gcm" && aead_method != "chacha20-poly1305" && aead_method != "none") {
    return Fail(Errorf(
        "invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none", aead_method));
  }
  if (padding_min < 0 || padding_min > 100) {
    return Fail(Errorf("padding-min must be between 0 and 100, got %d", padding_min));
  }
  if (padding_max < 0 || padding_max > 100) {
    return Fail(Errorf("padding-max must be between 0 and 100, got %d", padding_max));
  }
  if (padding_max < padding_min) {
    return Fail(Errorf("padding-max (%d) must be >= padding-min (%d)", padding_max, padding_min));
  }
  if (handshake_timeout_seconds < 0) {
    return Fail(Errorf("handshake-timeout must be >= 0, got %d", handshake_timeout_seconds));
  }
  {
    const std::string m = Lower(Trim(http_mask_mode));
    if (!m.empty() && m != "legacy" && m != "stream" && m != "poll" && m != "auto" && m != "ws") {
      return Fail(Errorf(
          "invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", http_mask_mode));
    }
  }
  if (std::string root = Trim(http_mask_path_root); !root.empty()) {
    size_t a = 0, b = root.size();
    while (a < b && root[a] == '/') ++a;
    while (b > a && root[b - 1] == '/') --b;
    root = root.substr(a, b - a);
    if (root.empty() || root.find('/') != std::string::npos) {
      return Fail(Error::New("invalid http-mask-path-root: must be a single path segment"));
    }
    for (char c : root) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return Fail(Errorf("invalid http-mask-path-root: contains invalid character '%s'",
                           std::string(1, c)));
      }
    }
  }
  if (auto m = NormalizeMultiplexMode(multiplex); !m) {
    return Fail(Errorf("invalid multiplex: %w", m.error()));
  }
  if (auto m = NormalizeMultiplexMode(http_mask_multiplex); !m) {
    return Fail(Errorf("invalid http-mask-multiplex: %w", m.error()));
  }
  return Ok();
}

Status ProtocolConfig::ValidateClient() const {
  if (auto st = Validate(); !st) return st;
  if (server_address.empty()) return Fail(Error::New("server address cannot be empty"));
  if (target_address.empty()) return Fail(Error::New("target address cannot be empty"));
  return Ok();
}

std::string ProtocolConfig::MultiplexMode() const {
  for (const std::string* f : {&http_mask_multiplex, &multiplex}) {
    if (Trim(*f).empty()) continue;
    auto m = NormalizeMultiplexMode(*f);
    return m ? *m : std::string("off");
  }
  return "off";
}

namespace {

std::vector<std::string> NormalizeCustomPatterns(std::string_view single,
                                                 const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  if (!Trim(single).empty()) return {std::string(single)};
  return {std::string()};
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key,
                                                          std::string_view table_type,
                                                          std::string_view custom_pattern,
                                                          const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : NormalizeCustomPatterns(custom_pattern, patterns)) {
    auto t = obfs::NewTableWithCustom(key, table_type, Trim(p));
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_pattern,
    const std::vector<std::string>& patterns) {
  auto list = NormalizeCustomPatterns(custom_pattern, patterns);
  auto modes = obfs::ParseASCIIMode(table_type);
  if (!modes) return Fail(modes.error());
  if (modes->up == obfs::Mode::kEntropy && !list.empty() && !Trim(list.front()).empty()) {
    list.insert(list.begin(), std::string());
  }
  return NewTablesWithCustomPatterns(key, table_type, "", list);
}

Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg, Status (*random_byte)(uint8_t*)) {
  auto c = cfg.CandidateTables();
  if (c.empty()) return Fail(Error::New("no table configured"));
  if (c.size() == 1) return ClientTablePick{c[0], c[0]->Hint(), false};
  uint8_t r = 0;
  if (auto st = (random_byte ? random_byte : CryptoRandomByte)(&r); !st) {
    return Fail(Errorf("random table pick failed: %w", st.error()));
  }
  const auto& t = c[r % c.size()];
  return ClientTablePick{t, t->Hint(), true};
}

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  uint16_t port = 0;
  {
    const auto& p = hp->port;
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v > 65535) {
      return Fail(Errorf("strconv.ParseUint: parsing %q: %s", p,
                         ec == std::errc() && v > 65535 ? "value out of range" : "invalid syntax"));
    }
    port = static_cast<uint16_t>(v);
  }
  std::string host = hp->host;
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<uint8_t> out;
  if (auto ip = netip::ParseAddr(host)) {
    if (ip->Is4() || ip->Is4In6()) {
      auto b = ip->As4();
      out.push_back(1);
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = ip->As16();
      out.push_back(4);
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) return Fail(Error::New("domain too long"));
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return Fail(net::ErrEOF());
  size_t pos = 1;
  std::string host;
  switch (b[0]) {
    case 1: {
      if (b.size() < 5) return Fail(ErrUnexpectedEOF());
      std::array<uint8_t, 4> a{};
      std::copy_n(b.begin() + 1, 4, a.begin());
      host = netip::AddrFrom4(a).String();
      pos = 5;
      break;
    }
    case 3: {
      if (b.size() < 2 || b.size() < 2 + size_t{b[1]}) return Fail(ErrUnexpectedEOF());
      host.assign(reinterpret_cast<const char*>(b.data()) + 2, b[1]);
      pos = 2 + size_t{b[1]};
      break;
    }
    case 4: {
      if (b.size() < 17) return Fail(ErrUnexpectedEOF());
      std::array<uint8_t, 16> a{};
      std::copy_n(b.begin() + 1, 16, a.begin());
      auto ip = netip::AddrFrom16(a);
      host = ip.Is4In6() ? ip.Unmap().String() : ip.String();
      pos = 17;
      break;
    }
    default:
      return Fail(Errorf("unknown address type: %d", int{b[0]}));
  }
  if (b.size() < pos + 2) return Fail(ErrUnexpectedEOF());
  const unsigned port = unsigned{b[pos]} << 8 | b[pos + 1];
  if (used) *used = pos + 2;
  return netip::JoinHostPort(host, std::to_string(port));
}

}  // namespace orvane::transport::sudoku
