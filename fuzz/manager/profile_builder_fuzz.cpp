// The application builds the engine's configuration from a profile a subscription server sent:
// its provider sections may name any file path, and the builder must confine every provider file
// to the profile's own folder (profiles/providers/<id>/<kind>/<md5>), moving a legacy file there
// when there is one. The input is the profile's configuration as JSON; it is built into the
// working map and into YAML.
// Checks: the build never crashes; in the built map every provider of proxy-providers and
// rule-providers that is an object and not inline has a path inside its folder, named by 32
// hexadecimal digits; and, the LAN not being allowed, no controller key of the profile passes and
// every server the profile opens (listeners, port forwards, the TUIC server, the resolver) listens
// on the loopback address, no TUN listener of its own left.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/config/builder.h"

using namespace velora::manager;

namespace {

// Every comma-separated part of the text names the loopback address.
bool OnLoopback(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start && list.substr(start, end - start).rfind("127.0.0.1", 0) != 0) return false;
    start = end + 1;
  }
  return true;
}

void CheckLoopbackOnly(const boost::json::object& m) {
  for (const char* key : {"external-controller-tls", "external-controller-unix",
                          "external-controller-pipe", "external-controller-cors",
                          "external-doh-server", "secret", "tls"}) {
    if (m.contains(key)) std::abort();
  }
  if (const auto* l = m.if_contains("listeners"); l && l->is_array()) {
    for (const auto& item : l->get_array()) {
      if (!item.is_object()) continue;
      const auto& e = item.get_object();
      const auto* type = e.if_contains("type");
      if (type && type->is_string() && type->get_string() == "tun") std::abort();
      const auto* listen = e.if_contains("listen");
      if (!listen || !listen->is_string() || listen->get_string() != "127.0.0.1") std::abort();
    }
  }
  if (const auto* t = m.if_contains("tunnels"); t && t->is_array()) {
    for (const auto& item : t->get_array()) {
      if (!item.is_object()) continue;
      const auto* address = item.get_object().if_contains("address");
      if (!address || !address->is_string() || !OnLoopback(address->get_string())) std::abort();
    }
  }
  for (const char* section : {"tuic-server", "dns"}) {
    const auto* v = m.if_contains(section);
    if (!v || !v->is_object()) continue;
    const auto* listen = v->get_object().if_contains("listen");
    if (listen && listen->is_string() && !OnLoopback(listen->get_string())) std::abort();
  }
}

bool Confined(const std::string& path, const std::string& folder) {
  if (path.size() != folder.size() + 32 || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  for (size_t i = folder.size(); i < path.size(); ++i) {
    const char c = path[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string profiles =
      (std::filesystem::temp_directory_path() / ("profile-builder-fuzz-" + std::to_string(::getpid())))
          .string();
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  MakeRealProfileState s;
  s.profilesPath = profiles;
  s.profileId = 7;
  s.rawConfig = v.get_object();
  s.defaultUA = "fuzz";
  auto m = makeRealProfileMap(s);
  if (m) {
    CheckLoopbackOnly(*m);
    for (auto [section, kind] : {std::pair{"proxy-providers", "proxies"},
                                 std::pair{"rule-providers", "rules"}}) {
      const auto* sv = m->if_contains(section);
      if (!sv || !sv->is_object()) continue;
      const std::string folder = profiles + "/providers/7/" + kind + "/";
      for (const auto& entry : sv->get_object()) {
        if (!entry.value().is_object()) continue;
        const auto& p = entry.value().get_object();
        const auto* type = p.if_contains("type");
        if (type && type->is_string() && type->get_string() == "inline") continue;
        const auto* path = p.if_contains("path");
        if (!path || !path->is_string() || !Confined(std::string(path->get_string()), folder)) {
          std::abort();
        }
      }
    }
  }
  (void)makeRealProfile(std::move(s));
  return 0;
}
