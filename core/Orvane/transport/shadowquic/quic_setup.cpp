#include "transport/shadowquic/quic_setup.h"

#include <algorithm>
#include <cctype>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "transport/quic/congestion/brutal/brutal_sender.h"
#include "transport/quic/dial/dial_quic.h"
#include "transport/shadowquic/wire.h"

namespace orvane::transport::shadowquic {

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          out += "\\x";
          bytes::AppendHexByte(out, static_cast<uint8_t>(c));
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<uint32_t> DefaultQUICVersions() { return {kQUICVersion1}; }

Result<uint32_t> ParseQUICVersion(std::string_view word) {
  std::string w = strings::ToLower(strings::TrimSpace(word));
  std::replace(w.begin(), w.end(), '_', '-');
  if (w == "1" || w == "v1" || w == "rfc9000" || w == "rfc-9000") return kQUICVersion1;
  if (w == "2" || w == "v2" || w == "rfc9369" || w == "rfc-9369") return kQUICVersion2;
  return Fail("unsupported QUIC version " + Quote(word) + " (supported: v1, v2)");
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& words) {
  std::vector<uint32_t> out;
  for (const auto& w : words) {
    auto v = ParseQUICVersion(w);
    if (!v) return Fail(v.error());
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile) {
  quic::dial::SetCongestionController(conn, name, cwnd, bbr_profile);
}

void SetBrutalCongestionController(quic::Connection& conn, uint64_t rate) {
  if (rate == 0) return;
  conn.SetCongestionControl(std::make_unique<quic::congestion::brutal::BrutalSender>(rate));
}

Result<bool> ConfigureBrutalCongestion(quic::Connection& conn, const BrutalServerSettings& s, uint64_t c) {
  const uint64_t r = s.receive_bps;
  const bool i = s.ignore_client_bandwidth;
  if (r != 0 && i && c == 0) return Fail(ErrBrutalNegotiationFailed());
  if (r == 0 && i) {
    SetCongestionController(conn, "bbr", s.cwnd, s.bbr_profile);
    return true;
  }
  if (c != 0) {
    SetBrutalCongestionController(conn, s.send_bps == 0 ? c : std::min(c, s.send_bps));
    return false;
  }
  SetCongestionController(conn, "bbr", s.cwnd, s.bbr_profile);
  return true;
}

}  // namespace orvane::transport::shadowquic
