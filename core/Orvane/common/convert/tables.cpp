// The built-in camouflage tables: browser identifications for websocket headers and domain
// suffixes for random host names. Both are fixed when the program is built.
#include <openssl/rand.h>

#include <random>

#include "common/base64/base64.h"
#include "common/convert/convert.h"

namespace orvane::common::convert {

namespace {

// 250 identifications of current desktop and mobile browsers, spread over versions and platforms.
std::vector<std::string> MakeAgents() {
  std::vector<std::string> out;
  static constexpr std::string_view kDesktops[] = {
      "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64"};
  for (int v = 100; v < 140; ++v) {
    for (auto os : kDesktops) {
      out.push_back("Mozilla/5.0 (" + std::string(os) +
                    ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + std::to_string(v) +
                    ".0.0.0 Safari/537.36");
    }
  }
  for (int v = 110; v < 140; ++v) {
    out.push_back(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/" +
        std::to_string(v) + ".0.0.0 Safari/537.36 Edg/" + std::to_string(v) + ".0.0.0");
  }
  static constexpr std::string_view kFirefoxOs[] = {
      "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10.15", "X11; Linux x86_64",
      "X11; Ubuntu; Linux x86_64"};
  for (int v = 110; v < 130; ++v) {
    for (auto os : kFirefoxOs) {
      out.push_back("Mozilla/5.0 (" + std::string(os) + "; rv:" + std::to_string(v) +
                    ".0) Gecko/20100101 Firefox/" + std::to_string(v) + ".0");
    }
  }
  for (int v = 15; v < 18; ++v) {
    for (int minor = 0; minor < 5; ++minor) {
      std::string ver = std::to_string(v) + "." + std::to_string(minor);
      std::string ios = std::to_string(v) + "_" + std::to_string(minor);
      out.push_back(
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
          "like Gecko) Version/" +
          ver + " Safari/605.1.15");
      out.push_back("Mozilla/5.0 (iPhone; CPU iPhone OS " + ios +
                    " like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" + ver +
                    " Mobile/15E148 Safari/604.1");
    }
  }
  static constexpr std::string_view kPhones[] = {"Pixel 7", "Pixel 8", "SM-S918B", "SM-A546B",
                                                 "2201116SG"};
  for (int v = 120; v < 128; ++v) {
    for (auto phone : kPhones) {
      out.push_back("Mozilla/5.0 (Linux; Android 14; " + std::string(phone) +
                    ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + std::to_string(v) +
                    ".0.0.0 Mobile Safari/537.36");
    }
  }
  out.resize(250);
  return out;
}

constexpr std::string_view kHostSuffixes[] = {".cloudfront.net",
                                              ".akamaized.net",
                                              ".azureedge.net",
                                              ".fastly.net",
                                              ".edgekey.net",
                                              ".cdn.cloudflare.net",
                                              ".googleusercontent.com",
                                              ".amazonaws.com",
                                              ".bing.com",
                                              ".microsoft.com",
                                              ".apple.com",
                                              ".icloud.com",
                                              ".office.com",
                                              ".live.com",
                                              ".msn.com",
                                              ".yahoo.com",
                                              ".wikipedia.org",
                                              ".github.io",
                                              ".gstatic.com",
                                              ".windowsupdate.com"};

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> agents = MakeAgents();
  return agents;
}

const std::string& RandomUserAgent() {
  const auto& a = UserAgents();
  return a[std::uniform_int_distribution<size_t>(0, a.size() - 1)(Rng())];
}

void SetUserAgent(HeaderMap& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {RandomUserAgent()};
}

std::string RandHost() {
  for (;;) {
    unsigned char id[16];
    if (RAND_bytes(id, sizeof id) != 1) {
      for (auto& b : id) b = static_cast<unsigned char>(Rng()());
    }
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string enc = base64::Encode(base64::kRawURLEncoding,
                                     std::string_view(reinterpret_cast<char*>(id), sizeof id));
    std::string s;
    for (char c : enc) {
      if (c == '-' || c == '_') continue;
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (s.size() < 11) continue;  // too few characters left: draw again
    auto suffix = kHostSuffixes[std::uniform_int_distribution<size_t>(
        0, std::size(kHostSuffixes) - 1)(Rng())];
    return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) +
           std::string(suffix);
  }
}

}  // namespace orvane::common::convert
