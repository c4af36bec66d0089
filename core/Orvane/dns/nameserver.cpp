/*
 * Turns configured name-server texts into NameServer records. ParseNameServer first brings each
 * text into URL form with ParsePureDNSServer, then lets the scheme choose the transport and
 * HostWithDefaultPort complete the address. The fragment supplies the proxy name and the
 * parameters. An error in one text ends the whole parse and names the index of that text, so
 * callers get either a full list or none.
 */
#include "dns/nameserver.h"

#include "common/convert/url.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"

namespace orvane::dns {

namespace {

// Keeps empty pieces: "a&&b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has one piece more than there are separators.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

constexpr std::string_view kRcodes[] = {"success",    "format_error",    "server_failure",
                                        "name_error", "not_implemented", "refused"};

}  // namespace

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  // Address literals are tested before anything else is read into the colons, because an IPv6
  // address needs brackets to stay apart from a port.
  if (auto ip = netip::ParseAddr(server)) {
    if (ip->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port) {
  auto hp = netip::SplitHostPort(host);
  if (!hp) {
    // Only a missing port is repaired, and it is recognised by the error's text, so a change of
    // that wording in SplitHostPort would switch the default port off. Other errors go back to the
    // caller.
    if (hp.error().Text().find("missing port in address") == std::string::npos) {
      return Fail(hp.error());
    }
    std::string with_port = std::string(host) + ":" + std::string(default_port);
    hp = netip::SplitHostPort(with_port);
    if (!hp) return Fail(hp.error());
  }
  return netip::JoinHostPort(hp->host, hp->port);
}

Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     bool respect_rules, bool prefer_h3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string& server = servers[i];
    std::string normal = ParsePureDNSServer(server);
    auto u = common::convert::ParseUrl(normal);
    if (!u) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, u.error().Text()));

    std::string proxy_name;
    std::map<std::string, std::string> params;
    if (!u->fragment.empty()) {
      // A piece without "=" is the proxy name and the last such piece wins. Only the first "="
      // splits a parameter, so "k=a=b" stores "a=b" under "k", and a repeated key keeps its last
      // value.
      for (const auto& piece : SplitAll(u->fragment, '&')) {
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
          proxy_name = piece;
        } else {
          params[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
      }
    }

    NameServer ns;
    // Starts as a successful empty text, which is what the system transport keeps. The other
    // branches put an address or an error here, and the single check after them adds the index.
    Result<std::string> addr = std::string();
    const std::string& scheme = u->scheme;
    if (scheme == "udp") {
      addr = HostWithDefaultPort(u->host, "53");
    } else if (scheme == "tcp") {
      ns.Net = "tcp";
      addr = HostWithDefaultPort(u->host, "53");
    } else if (scheme == "tls") {
      ns.Net = "tls";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (scheme == "https" || scheme == "http") {
      // Both schemes share one transport name. The scheme itself survives in the rebuilt URL,
      // which also keeps path and user but leaves the fragment out.
      ns.Net = "https";
      auto host = HostWithDefaultPort(u->host, scheme == "https" ? "443" : "80");
      if (host) {
        common::convert::Url rebuilt;
        rebuilt.scheme = scheme;
        rebuilt.host = *host;
        rebuilt.path = u->path;
        rebuilt.raw_path = u->raw_path;
        rebuilt.user = u->user;
        addr = rebuilt.String();
      } else {
        addr = Fail(host.error());
      }
    } else if (scheme == "quic") {
      ns.Net = "quic";
      addr = HostWithDefaultPort(u->host, "853");
    } else if (scheme == "dhcp") {
      std::string rest = server.size() > 7 ? server.substr(7) : std::string();
      if (rest == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      bool known = false;
      for (auto w : kRcodes) known = known || u->host == w;
      if (known) {
        addr = u->host;
      } else {
        addr = Fail(Errorf("unsupported RCode type: %s", u->host));
      }
    } else if (scheme == "tailscale" || scheme == "ts") {
      ns.Net = "tailscale";
      if (u->host.empty()) {
        addr = Fail(Error::New("missing Tailscale proxy name"));
      } else {
        addr = u->host;
      }
    } else {
      return Fail(Errorf("DNS NameServer[%d] unsupport scheme: %s", i, scheme));
    }
    if (!addr) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, addr.error().Text()));
    ns.Addr = *addr;
    // Filled in before the duplicate check, so that records are compared in their final form. A
    // proxy named in the text takes precedence over the rules.
    if (respect_rules && proxy_name.empty()) proxy_name = "RULES";
    ns.ProxyName = proxy_name;
    ns.Params = std::move(params);
    ns.PreferH3 = prefer_h3;
    bool dup = false;
    for (const auto& have : out) dup = dup || Equal(have, ns);
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace orvane::dns
