#include "transport/ssr/obfs/obfs.h"

#include <map>

#include "transport/ssr/obfs/plugins.h"

namespace orvane::transport::ssr::obfs {

namespace {

using Creator = ObfsPtr (*)(Base);

struct Entry {
  int overhead;
  Creator make;
};

class Plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

ObfsPtr NewPlain(Base) { return std::make_shared<Plain>(); }
ObfsPtr NewHTTPSimple(Base b) { return NewHTTPObfs(std::move(b), false); }
ObfsPtr NewHTTPPost(Base b) { return NewHTTPObfs(std::move(b), true); }

const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> r = {
      {"plain", {0, NewPlain}},
      {"http_simple", {0, NewHTTPSimple}},
      {"http_post", {0, NewHTTPPost}},
      {"random_head", {0, NewRandomHead}},
      {"tls1.2_ticket_auth", {5, NewTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, NewTLS12Ticket}},
  };
  return r;
}

// Chrome builds by major version, for the generated part of the list.
std::string ChromeBuild(int major, int seed) {
  return std::to_string(major) + ".0." + std::to_string(800 + major * 41 + seed % 97) + "." +
         std::to_string(20 + (seed * 37) % 180);
}

std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.162 Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/45.0.2454.85 Safari/537.36",
  };
  static constexpr const char* kWindows[] = {
      "Windows NT 10.0; Win64; x64", "Windows NT 6.1; WOW64", "Windows NT 6.3; Win64; x64",
      "Windows NT 6.1; Win64; x64", "Windows NT 6.2; WOW64",  "Windows NT 5.1",
      "Windows NT 10.0; WOW64",      "Windows NT 6.1"};
  for (int i = 0; out.size() < 191; ++i) {
    const int major = 5 + (i * 7) % 66;
    out.push_back(std::string("Mozilla/5.0 (") + kWindows[i % 8] +
                  ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + ChromeBuild(major, i) +
                  " Safari/537.36");
  }
  static constexpr const char* kPhones[] = {
      "Linux; Android 8.0.0; SM-G950F Build/R16NW", "Linux; Android 7.0; SM-G930V Build/NRD90M",
      "Linux; Android 6.0.1; Nexus 5X Build/MMB29P", "Linux; Android 8.1.0; Pixel 2 Build/OPM1",
      "Linux; Android 5.1.1; SM-J200G Build/LMY47X"};
  for (int i = 0; i < 45; ++i) {
    const int major = 30 + (i * 3) % 41;
    out.push_back(std::string("Mozilla/5.0 (") + kPhones[i % 5] +
                  ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + ChromeBuild(major, i + 300) +
                  " Mobile Safari/537.36");
  }
  out.push_back(
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome Safari/537.36");
  for (int i = 0; i < 8; ++i) {
    out.push_back("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                  ChromeBuild(40 + i * 4, i + 500) + " Safari/537.36");
  }
  for (int i = 0; i < 5; ++i) {
    out.push_back(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_" + std::to_string(i + 1) +
        ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + ChromeBuild(60 + i * 2, i + 700) +
        " Safari/537.36");
  }
  return out;
}

}  // namespace

const std::vector<std::string>& UserAgents() {
  static const std::vector<std::string> v = MakeUserAgents();
  return v;
}

const Error& ErrTLSTooShort() {
  static const Error e = Error::New("tls1.2_ticket_auth too short data");
  return e;
}
const Error& ErrTLSHmac() {
  static const Error e = Error::New("tls1.2_ticket_auth hmac verifying failed");
  return e;
}
const Error& ErrTLSMagic() {
  static const Error e = Error::New("tls1.2_ticket_auth incorrect magic number");
  return e;
}
const Error& ErrHTTPHeadTooLong() {
  static const Error e = Error::New("http_simple response head too long");
  return e;
}

Result<Picked> PickObfs(std::string_view name, Base base) {
  const auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return Fail(Errorf("Obfs %s not supported", name));
  return Picked{it->second.make(std::move(base)), it->second.overhead};
}

std::vector<std::string_view> ObfsNames() {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : Registry()) out.push_back(k);
  return out;
}

}  // namespace orvane::transport::ssr::obfs
