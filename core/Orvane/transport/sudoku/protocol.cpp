#include "transport/sudoku/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "common/net/io.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/netip/socks_addr.h"
#include "common/strings/strings.h"

namespace orvane::transport::sudoku {

namespace {

Status CryptoRandomByte(uint8_t* b) {
  if (RAND_bytes(b, 1) != 1) return Fail(Error::New("random source failed"));
  return Ok();
}

}  // namespace

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

Result<std::string> NormalizeMultiplexMode(std::string_view s) {
  std::string v = strings::ToLower(strings::TrimSpace(s));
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
  std::string m = strings::ToLower(strings::TrimSpace(mode));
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
    const std::string m = strings::ToLower(strings::TrimSpace(http_mask_mode));
    if (!m.empty() && m != "legacy" && m != "stream" && m != "poll" && m != "auto" && m != "ws") {
      return Fail(Errorf(
          "invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", http_mask_mode));
    }
  }
  if (std::string root = std::string(strings::TrimSpace(http_mask_path_root)); !root.empty()) {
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
    if (strings::TrimSpace(*f).empty()) continue;
    auto m = NormalizeMultiplexMode(*f);
    return m ? *m : std::string("off");
  }
  return "off";
}

namespace {

std::vector<std::string> NormalizeCustomPatterns(std::string_view single,
                                                 const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  if (!strings::TrimSpace(single).empty()) return {std::string(single)};
  return {std::string()};
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view key,
                                                          std::string_view table_type,
                                                          std::string_view custom_pattern,
                                                          const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : NormalizeCustomPatterns(custom_pattern, patterns)) {
    auto t = obfs::NewTableWithCustom(key, table_type, std::string(strings::TrimSpace(p)));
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
  if (modes->up == obfs::Mode::kEntropy && !list.empty() &&
      !strings::TrimSpace(list.front()).empty()) {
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
  auto d = netip::Destination::Parse(hostport);
  if (!d) return Fail(d.error());
  std::string out;
  if (auto s = d->AppendSocks(out); !s) {
    if (Is(s.error(), netip::ErrSocksHostTooLong())) return Fail(Error::New("domain too long"));
    return Fail(s.error());
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

namespace {

// An address type that no length follows from, in this protocol's words.
Error UnknownType(uint8_t type) { return Errorf("unknown address type: %d", int{type}); }

}  // namespace

Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return Fail(net::ErrEOF());
  // A name of length 0 is read like any other (":port"): the frame stays in step, and what to do
  // with a target that names nothing is the reader's call (the server drops such a datagram or
  // stream and goes on).
  if (b[0] == 3 && b.size() >= 2 && b[1] == 0) {
    if (b.size() < 4) return Fail(ErrUnexpectedEOF());
    if (used) *used = 4;
    return ":" + std::to_string(unsigned{b[2]} << 8 | b[3]);
  }
  auto r = netip::Destination::ReadSocks(b);
  if (!r) {
    if (Is(r.error(), netip::ErrSocksTruncated())) return Fail(ErrUnexpectedEOF());
    if (Is(r.error(), netip::ErrSocksEmptyName())) return Fail(r.error());
    return Fail(UnknownType(b[0]));
  }
  if (used) *used = r->second;
  netip::Destination& d = r->first;
  if (!d.IsFqdn()) d.addr = d.addr.Unmap();
  return d.String();
}

}  // namespace orvane::transport::sudoku
