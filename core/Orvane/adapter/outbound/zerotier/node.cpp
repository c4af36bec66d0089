#include "adapter/outbound/zerotier/node.h"

#include <charconv>

#include "common/bytes/hex.h"
#include "common/netip/hostport.h"

namespace orvane::adapter::outbound::zerotier {

namespace {

std::optional<uint64_t> Hex(std::string_view t, size_t digits) {
  if (t.size() != digits) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    const int d = bytes::HexValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

bool ValidNodeAddress(uint64_t a) { return a != 0 && (a >> 32) != 0xff; }

class UnavailableLibrary final : public Library {
 public:
  bool Available() const override { return false; }
  Result<Planet> ParsePlanet(std::span<const uint8_t>) override { return Fail(ErrNodeUnavailable()); }
  Result<TransportPtr> NewTransport(const TransportSettings&) override { return Fail(ErrNodeUnavailable()); }
  Result<NodePtr> NewNode(NodeSettings) override { return Fail(ErrNodeUnavailable()); }
  IPLinkPtr NewIPLink(uint64_t, NodePtr, clock::ClockPtr) override { return nullptr; }
  Status RotateIdentity(StateStore&) override { return Fail(ErrNodeUnavailable()); }
};

}  // namespace

const Error& ErrNodeUnavailable() {
  static const Error e = Error::New("the ZeroTier node is not available in this build");
  return e;
}

Result<uint64_t> ParseNetworkID(std::string_view text) {
  auto v = Hex(text, 16);
  if (!v) return Fail(Errorf("invalid ZeroTier network ID %q: expected 16 hexadecimal digits", text));
  const bool ok = *v != 0 && (IsAdHoc(*v) || (*v > 0xffffff && *v < 0xff00000000000000ull));
  if (!ok) return Fail(Errorf("invalid ZeroTier network ID %q: out of range", text));
  return *v;
}

Result<uint64_t> ParseNodeAddress(std::string_view text) {
  auto v = Hex(text, 10);
  if (!v) return Fail(Errorf("invalid ZeroTier node address %q: expected 10 hexadecimal digits", text));
  return *v;
}

Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed) {
  auto w = Hex(world, 16);
  if (!w || *w == 0) return Fail(Errorf("invalid ZeroTier orbit world %q: expected 16 hexadecimal digits, not all zero", world));
  auto s = ParseNodeAddress(seed);
  if (!s || !ValidNodeAddress(*s)) return Fail(Errorf("invalid ZeroTier orbit seed %q: expected a 10-digit node ID", seed));
  return Orbit{*w, *s};
}

std::string NodeAddressText(uint64_t address) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "%010llx", static_cast<unsigned long long>(address & 0xffffffffffull));
  return buf;
}

Result<FallbackMode> ParseFallbackMode(std::string_view word) {
  if (word.empty() || word == "auto") return FallbackMode::kAuto;
  if (word == "force") return FallbackMode::kForce;
  if (word == "disable") return FallbackMode::kDisable;
  return Fail(Errorf("unknown ZeroTier TCP fallback mode %q; expected auto, force, or disable", word));
}

std::string_view FallbackModeWord(FallbackMode m) {
  switch (m) {
    case FallbackMode::kForce: return "force";
    case FallbackMode::kDisable: return "disable";
    default: return "auto";
  }
}

std::string_view RoleWord(PeerRole r) {
  switch (r) {
    case PeerRole::kMoon: return "moon";
    case PeerRole::kPlanet: return "planet";
    default: return "leaf";
  }
}

Status CheckTransportSettings(const TransportSettings& s) {
  if (!s.have_dialer) return Fail("ZeroTier transport needs a dialer");
  if (s.primary_port < 0 || s.primary_port > 65535)
    return Fail(Errorf("ZeroTier primary port %d must be between 0 and 65535", s.primary_port));
  if (s.secondary_port < -1 || s.secondary_port > 65535)
    return Fail(Errorf("ZeroTier secondary port %d must be between -1 and 65535", s.secondary_port));
  if (s.secondary_port != -1 && s.primary_port != 0 && s.primary_port == s.secondary_port)
    return Fail(Errorf("ZeroTier primary and secondary ports must differ, both are %d", s.primary_port));
  if (auto m = ParseFallbackMode(s.fallback_mode); !m) return Fail(m.error());
  auto hp = netip::SplitHostPort(s.relay);
  if (!hp) return Fail(Errorf("invalid ZeroTier TCP relay %q: %w", s.relay, hp.error()));
  unsigned port = 0;
  const auto& p = hp->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (hp->host.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || port == 0 ||
      port > 65535)
    return Fail(Errorf("invalid ZeroTier TCP relay %q: expected a host and a non-zero port", s.relay));
  return Ok();
}

LibraryPtr Unavailable() {
return std::make_shared<UnavailableLibrary>();
}

}  // namespace orvane::adapter::outbound::zerotier
