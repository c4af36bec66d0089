#include "common/convert/convert.h"

#include <boost/json/parse.hpp>
#include <charconv>

#include "common/base64/base64.h"
#include "common/strings/strings.h"

namespace orvane::common::convert {

namespace json = boost::json;

namespace {

// strconv.ParseBool's true spellings.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

json::array SplitList(std::string_view s) {
  json::array out;
  for (;;) {
    size_t p = s.find(',');
    out.emplace_back(json::string(s.substr(0, p)));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

json::array OneItem(std::string_view s) {
  json::array a;
  a.emplace_back(json::string(s));
  return a;
}

std::string UserName(const Url& u) { return u.user ? u.user->username : std::string(); }
std::string UserText(const Url& u) { return u.user ? u.user->String() : std::string(); }

// Atoi: optional sign and decimal digits, within the 64-bit range.
std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string AtoiError(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  bool digits = !t.empty();
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  return gofmt::Sprintf("strconv.Atoi: parsing %q: %s", s,
                        digits ? "value out of range" : "invalid syntax");
}

// JSON as a dynamically typed decoder reads it: every number is a real.
json::value AsDecoded(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::array: {
      json::array a;
      for (const auto& e : v.get_array()) a.push_back(AsDecoded(e));
      return a;
    }
    case json::kind::object: {
      json::object o;
      for (const auto& kv : v.get_object()) o[kv.key()] = AsDecoded(kv.value());
      return o;
    }
    default:
      return v;
  }
}

std::optional<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return AsDecoded(v).as_object();
}

// --- members of the XHTTP "extra" object, read by exact name and JSON kind ---

const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::optional<std::string> Text(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

int64_t Truncate(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> Number(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return Truncate(v->get_double());
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return std::nullopt;
}

const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

void PutText(json::object& out, std::string_view key, const json::object& in,
             std::string_view member) {
  if (auto t = Text(in, member)) out[key] = *t;
}

void PutInt(json::object& out, std::string_view key, const json::object& in,
            std::string_view member) {
  if (auto n = Number(in, member)) out[key] = *n;
}

// A number written as decimal text, or a non-empty text.
void PutNumberText(json::object& out, std::string_view key, const json::object& in,
                   std::string_view member) {
  if (auto n = Number(in, member)) {
    out[key] = std::to_string(*n);
  } else if (auto t = Text(in, member)) {
    out[key] = *t;
  }
}

json::object ReuseSettings(const json::object& x) {
  json::object r;
  PutNumberText(r, "max-connections", x, "maxConnections");
  PutNumberText(r, "max-concurrency", x, "maxConcurrency");
  PutNumberText(r, "c-max-reuse-times", x, "cMaxReuseTimes");
  PutNumberText(r, "h-max-request-times", x, "hMaxRequestTimes");
  PutNumberText(r, "h-max-reusable-secs", x, "hMaxReusableSecs");
  PutInt(r, "h-keep-alive-period", x, "hKeepAlivePeriod");
  return r;
}

json::object DownloadSettings(const json::object& d) {
  json::object r;
  PutText(r, "server", d, "address");
  PutInt(r, "port", d, "port");
  std::string security;
  if (const json::value* s = Member(d, "security"); s != nullptr && s->is_string()) {
    security = strings::ToLower(s->get_string());
  }
  if (security == "tls" || security == "reality") {
    r["tls"] = true;
    if (const json::object* t = Object(d, "tlsSettings")) {
      PutText(r, "servername", *t, "serverName");
      PutText(r, "client-fingerprint", *t, "fingerprint");
      if (const json::value* a = Member(*t, "alpn"); a != nullptr && a->is_array()) {
        json::array alpn;
        for (const auto& e : a->get_array()) {
          if (e.is_string()) alpn.push_back(e);
        }
        if (!alpn.empty()) r["alpn"] = std::move(alpn);
      }
      if (const json::value* ai = Member(*t, "allowInsecure");
          ai != nullptr && ai->is_bool() && ai->get_bool()) {
        r["skip-cert-verify"] = true;
      }
    }
  }
  if (security == "reality") {
    if (const json::object* rs = Object(d, "realitySettings")) {
      json::object ro;
      PutText(ro, "public-key", *rs, "publicKey");
      PutText(ro, "short-id", *rs, "shortId");
      if (!ro.empty()) r["reality-opts"] = std::move(ro);
    }
  }
  if (const json::object* x = Object(d, "xhttpSettings")) {
    PutText(r, "path", *x, "path");
    PutText(r, "host", *x, "host");
    if (const json::object* h = Object(*x, "headers"); h != nullptr && !h->empty()) {
      r["headers"] = *h;
    }
    if (const json::object* e = Object(*x, "extra")) {
      if (const json::object* xm = Object(*e, "xmux"); xm != nullptr && !xm->empty()) {
        json::object reuse = ReuseSettings(*xm);
        if (!reuse.empty()) r["reuse-settings"] = std::move(reuse);
      }
    }
  }
  return r;
}

// --- scheme handlers ---

class Converter {
 public:
  explicit Converter(const ConvertOptions& o) : opts_(o) {}

  void Line(std::string_view line) {
    size_t sep = line.find("://");
    std::string scheme = strings::ToLower(line.substr(0, sep));
    std::string_view rest = line.substr(sep + 3);
    if (scheme == "ss") {
      Shadowsocks(line);
    } else if (scheme == "ssr") {
      ShadowsocksR(rest);
    } else if (scheme == "tuic") {
      Tuic(line);
    } else if (scheme == "trojan") {
      Trojan(line);
    } else if (scheme == "anytls") {
      AnyTls(line);
    } else if (scheme == "mierus") {
      Mieru(line);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      HttpSocks(line, scheme);
    } else if (scheme == "hysteria") {
      Hysteria(line);
    } else if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" ||
               scheme == "hy2+realm") {
      Hysteria2(line, sep, scheme.ends_with("+realm"));
    } else if (scheme == "vmess") {
      VMess(line, rest);
    } else if (scheme == "vless") {
      Vless(line);
    }
  }

  std::vector<json::object> Take() { return std::move(out_); }

 private:
  std::string Name(const std::string& n) { return UniqueName(names_, n); }

  bool Accepted(std::string_view method, std::string_view password) const {
    if (method == "none" || method == "plain" || method == "dummy") return true;
    return opts_.shadowsocks != nullptr && opts_.shadowsocks->Accepts(method, password);
  }

  void Shadowsocks(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    std::string name = Name(u->fragment);
    if (u->Port().empty()) {
      auto dc = base64::Decode(base64::kRawStdEncoding, u->host);
      if (!dc) return;
      auto legacy = ParseUrl("ss://" + *dc);
      if (!legacy) return;
      u = std::move(legacy);
    }
    std::string cipher = UserName(*u);
    std::string password = u->user ? u->user->password : std::string();
    if (!u->user || !u->user->password_set) {
      // Whatever decodes is used, a failing padded decode's whole groups included.
      std::string creds;
      if (auto dc = base64::Decode(base64::kRawURLEncoding, cipher)) {
        creds = std::move(*dc);
      } else if (auto padded = base64::Decode(base64::kStdEncoding, cipher, &creds)) {
        creds = std::move(*padded);
      }
      size_t colon = creds.find(':');
      if (colon == std::string::npos) return;
      std::string method = creds.substr(0, colon);
      std::string pass = creds.substr(colon + 1);
      if (!Accepted(method, pass)) {
        // Some links encode the credentials as unpadded standard Base64.
        std::string raw;
        if (auto dc2 = base64::Decode(base64::kRawStdEncoding, cipher, &raw)) raw = std::move(*dc2);
        size_t c2 = raw.find(':');
        method = raw.substr(0, c2);
        pass = c2 == std::string::npos ? std::string() : raw.substr(c2 + 1);
      }
      cipher = std::move(method);
      password = std::move(pass);
    }
    QueryValues q = u->Query();
    json::object m;
    m["name"] = name;
    m["type"] = "ss";
    m["server"] = u->Hostname();
    m["port"] = u->Port();
    m["cipher"] = cipher;
    m["password"] = password;
    m["udp"] = true;
    if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m["udp-over-tcp"] = true;
    std::string plugin = q.Get("plugin");
    if (plugin.find(';') != std::string::npos) {
      std::string query = "pluginName=";
      for (char c : plugin) query.push_back(c == ';' ? '&' : c);
      QueryValues p = ParseQuery(query).values;
      std::string plugin_name = p.Get("pluginName");
      if (plugin_name.find("obfs") != std::string::npos) {
        m["plugin"] = "obfs";
        m["plugin-opts"] = json::object{{"mode", p.Get("obfs")}, {"host", p.Get("obfs-host")}};
      } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
        std::string mode = p.Get("mode");
        if (mode.empty()) mode = p.Get("obfs");
        std::string host = p.Get("host");
        if (host.empty()) host = p.Get("obfs-host");
        m["plugin"] = "v2ray-plugin";
        m["plugin-opts"] = json::object{{"mode", mode},
                                        {"host", host},
                                        {"path", p.Get("path")},
                                        {"tls", plugin.find("tls") != std::string::npos}};
      }
    }
    out_.push_back(std::move(m));
  }

  void ShadowsocksR(std::string_view rest) {
    auto dc = TryDecodeBase64(rest);
    if (!dc) return;
    std::string_view text = *dc;
    size_t q = text.find("/?");
    if (q == std::string_view::npos) return;
    std::string_view head = text.substr(0, q);
    std::vector<std::string_view> f;
    for (;;) {
      size_t c = head.find(':');
      f.push_back(head.substr(0, c));
      if (c == std::string_view::npos) break;
      head.remove_prefix(c + 1);
    }
    if (f.size() != 6) return;
    auto url_safe = [](std::string_view s) {
      std::string r(s);
      for (auto& c : r) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
      }
      return r;
    };
    std::string password =
        base64::Decode(base64::kRawURLEncoding, url_safe(f[5])).value_or(std::string());
    auto parsed = ParseQuery(url_safe(text.substr(q + 2)));
    if (parsed.err) return;
    const QueryValues& params = parsed.values;
    auto decoded = [&](std::string_view key) {
      return base64::Decode(base64::kRawURLEncoding, params.Get(key)).value_or(std::string());
    };
    std::string obfs_param = decoded("obfsparam");
    std::string proto_param = decoded("protoparam");
    json::object m;
    m["name"] = Name(decoded("remarks"));
    m["type"] = "ssr";
    m["server"] = f[0];
    m["port"] = f[1];
    m["cipher"] = f[3];
    m["password"] = password;
    m["obfs"] = f[4];
    m["protocol"] = f[2];
    m["udp"] = true;
    if (!obfs_param.empty()) m["obfs-param"] = obfs_param;
    if (!proto_param.empty()) m["protocol-param"] = proto_param;
    out_.push_back(std::move(m));
  }

  void Tuic(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    QueryValues q = u->Query();
    json::object m;
    m["name"] = Name(u->fragment);
    m["type"] = "tuic";
    m["server"] = u->Hostname();
    m["port"] = u->Port();
    m["udp"] = true;
    if (u->user && u->user->password_set) {
      m["uuid"] = u->user->username;
      m["password"] = u->user->password;
    } else {
      m["token"] = UserName(*u);
    }
    if (auto v = q.Get("congestion_control"); !v.empty()) m["congestion-controller"] = v;
    if (auto v = q.Get("alpn"); !v.empty()) m["alpn"] = SplitList(v);
    if (auto v = q.Get("sni"); !v.empty()) m["sni"] = v;
    if (q.Get("disable_sni") == "1") m["disable-sni"] = true;
    if (auto v = q.Get("udp_relay_mode"); !v.empty()) m["udp-relay-mode"] = v;
    out_.push_back(std::move(m));
  }

  void Trojan(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    QueryValues q = u->Query();
    json::object m;
    m["name"] = Name(u->fragment);
    m["type"] = "trojan";
    m["server"] = u->Hostname();
    m["port"] = u->Port();
    m["password"] = UserName(*u);
    m["udp"] = true;
    m["skip-cert-verify"] = ParseBool(q.Get("allowInsecure"));
    if (auto v = q.Get("sni"); !v.empty()) m["sni"] = v;
    if (auto v = q.Get("alpn"); !v.empty()) m["alpn"] = SplitList(v);
    std::string network = strings::ToLower(q.Get("type"));
    if (!network.empty()) {
      m["network"] = network;
      if (network == "ws") {
        m["ws-opts"] = json::object{{"path", q.Get("path")},
                                    {"headers", json::object{{"User-Agent", RandomUserAgent()}}}};
      } else if (network == "grpc") {
        m["grpc-opts"] = json::object{{"grpc-service-name", q.Get("serviceName")}};
      }
    }
    std::string fp = q.Get("fp");
    m["client-fingerprint"] = fp.empty() ? "chrome" : fp;
    if (auto v = q.Get("pcs"); !v.empty()) m["fingerprint"] = v;
    out_.push_back(std::move(m));
  }

  void AnyTls(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    std::string host = u->Hostname();
    std::string port = u->Port();
    if (host.empty() || port.empty()) return;
    std::string user = UserName(*u);
    std::string pass = u->user && u->user->password_set ? u->user->password : user;
    QueryValues q = u->Query();
    json::object m;
    m["name"] = Name(u->fragment.empty() ? host + ":" + port : u->fragment);
    m["type"] = "anytls";
    m["server"] = host;
    m["port"] = port;
    m["username"] = user;
    m["password"] = pass;
    m["sni"] = q.Get("sni");
    m["fingerprint"] = q.Get("hpkp");
    m["skip-cert-verify"] = q.Get("insecure") == "1";
    m["udp"] = true;
    out_.push_back(std::move(m));
  }

  void Mieru(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    std::string host = u->Hostname();
    if (host.empty()) return;
    QueryValues q = u->Query();
    std::string base = u->fragment;
    if (base.empty()) base = q.Get("profile");
    if (base.empty()) base = host;
    const auto& ports = q.All("port");
    const auto& protocols = q.All("protocol");
    if (ports.empty() || ports.size() != protocols.size()) return;
    for (size_t i = 0; i < ports.size(); ++i) {
      json::object m;
      m["name"] = Name(base + ":" + ports[i] + "/" + protocols[i]);
      m["type"] = "mieru";
      m["server"] = host;
      m["transport"] = protocols[i];
      m["udp"] = true;
      m["username"] = UserName(*u);
      m["password"] = u->user ? u->user->password : std::string();
      if (ports[i].find('-') != std::string::npos) {
        m["port-range"] = ports[i];
      } else if (auto p = Atoi(ports[i])) {
        m["port"] = *p;
      } else {
        continue;
      }
      for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
        if (auto v = q.Get(key); !v.empty()) m[key] = v;
      }
      out_.push_back(std::move(m));
    }
  }

  void HttpSocks(std::string_view line, const std::string& scheme) {
    auto u = ParseUrl(line);
    if (!u) return;
    std::string host = u->Hostname();
    std::string port = u->Port();
    if (host.empty() || port.empty()) return;
    std::string name = Name(u->fragment.empty() ? host + ":" + port : u->fragment);
    std::string cred = UserText(*u);
    if (!cred.empty()) {
      if (auto dc = base64::DecodeStdEither(cred)) cred = std::move(*dc);
    }
    std::vector<std::string_view> fields;
    std::string_view c = cred;
    for (;;) {
      size_t p = c.find(':');
      fields.push_back(c.substr(0, p));
      if (p == std::string_view::npos) break;
      c.remove_prefix(p + 1);
    }
    json::object m;
    m["name"] = name;
    m["type"] = scheme.starts_with("http") ? "http" : "socks5";
    m["server"] = host;
    m["port"] = port;
    m["username"] = fields[0];
    m["password"] = fields.size() == 2 ? fields[1] : std::string_view();
    m["skip-cert-verify"] = true;
    if (scheme == "https") m["tls"] = true;
    out_.push_back(std::move(m));
  }

  void Hysteria(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    QueryValues q = u->Query();
    json::object m;
    m["name"] = Name(u->fragment);
    m["type"] = "hysteria";
    m["server"] = u->Hostname();
    m["port"] = u->Port();
    m["sni"] = q.Get("peer");
    m["obfs"] = q.Get("obfs");
    if (auto v = q.Get("alpn"); !v.empty()) m["alpn"] = SplitList(v);
    m["auth_str"] = q.Get("auth");
    m["protocol"] = q.Get("protocol");
    std::string up = q.Get("up");
    if (up.empty()) up = q.Get("upmbps");
    std::string down = q.Get("down");
    if (down.empty()) down = q.Get("downmbps");
    m["up"] = up;
    m["down"] = down;
    m["skip-cert-verify"] = ParseBool(q.Get("insecure"));
    out_.push_back(std::move(m));
  }

  void Hysteria2(std::string_view line, size_t sep, bool realm) {
    // A port list ("443,1000-2000") is no valid URL port: keep the first port for parsing.
    std::string rebuilt(line);
    std::string ports;
    std::string_view rest = line.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
    std::string_view hostpart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (hostpart.find(']') == std::string_view::npos) {
      size_t colon = hostpart.rfind(':');
      if (colon != std::string_view::npos) {
        std::string_view port_text = hostpart.substr(colon + 1);
        size_t cut = port_text.find_first_of(",-");
        if (cut != std::string_view::npos && cut > 0) {
          rebuilt = std::string(line.substr(0, sep + 3)) + std::string(userinfo) +
                    std::string(hostpart.substr(0, colon + 1)) +
                    std::string(port_text.substr(0, cut)) + std::string(tail);
          ports = std::string(port_text);
        }
      }
    }
    auto u = ParseUrl(rebuilt);
    if (!u) return;
    QueryValues q = u->Query();
    json::object m;
    m["name"] = Name(u->fragment);
    m["type"] = "hysteria2";
    m["server"] = u->Hostname();
    std::string port = u->Port();
    m["port"] = port.empty() ? "443" : port;
    if (!ports.empty()) m["ports"] = ports;
    m["obfs"] = q.Get("obfs");
    m["obfs-password"] = q.Get("obfs-password");
    m["sni"] = q.Get("sni");
    m["skip-cert-verify"] = ParseBool(q.Get("insecure"));
    if (auto v = q.Get("alpn"); !v.empty()) m["alpn"] = SplitList(v);
    m["fingerprint"] = q.Get("pinSHA256");
    m["down"] = q.Get("down");
    m["up"] = q.Get("up");
    if (!realm) {
      if (auto v = UserText(*u); !v.empty()) m["password"] = v;
    } else {
      if (auto v = q.Get("auth"); !v.empty()) m["password"] = v;
      json::object r;
      r["enable"] = true;
      r["server-url"] = "https://" + u->host;
      if (auto t = PathUnescape(UserText(*u)); t && !t->empty()) r["token"] = *t;
      std::string p = u->EscapedPath();
      std::string escaped = p.starts_with("/") ? p.substr(1) : p;
      if (auto id = PathUnescape(escaped); id && !id->empty()) r["realm-id"] = *id;
      if (const auto& stun = q.All("stun"); !stun.empty()) {
        json::array a;
        for (const auto& s : stun) a.emplace_back(json::string(s));
        r["stun-servers"] = std::move(a);
      }
      m["realm-opts"] = std::move(r);
    }
    out_.push_back(std::move(m));
  }

  void Warn(const Error& err, std::string_view line) {
    if (opts_.warn) opts_.warn(gofmt::Sprintf("error:%s line:%s", err.Text(), line));
  }

  void VMess(std::string_view line, std::string_view rest) {
    auto dc = base64::DecodeStdEither(rest);
    if (!dc) {
      auto u = ParseUrl(line);
      if (!u) return;
      json::object m;
      if (auto s = HandleVShareLink(names_, *u, "vmess", m); !s) {
        Warn(s.error(), line);
        return;
      }
      m["alterId"] = 0;
      std::string enc = u->Query().Get("encryption");
      m["cipher"] = enc.empty() ? "auto" : enc;
      out_.push_back(std::move(m));
      return;
    }
    auto obj = ParseObject(*dc);
    if (!obj) return;
    const json::object& v = *obj;
    const json::value* ps = Member(v, "ps");
    if (ps == nullptr || !ps->is_string()) return;
    auto member = [&](std::string_view k) -> json::value {
      const json::value* x = Member(v, k);
      return x == nullptr ? json::value(nullptr) : *x;
    };
    auto text = [&](std::string_view k) -> std::optional<std::string> {
      const json::value* x = Member(v, k);
      if (x == nullptr || !x->is_string()) return std::nullopt;
      return std::string(x->get_string());
    };
    json::object m;
    m["name"] = Name(std::string(ps->get_string()));
    m["type"] = "vmess";
    m["server"] = member("add");
    m["port"] = member("port");
    m["uuid"] = member("id");
    m["alterId"] = Member(v, "aid") != nullptr ? member("aid") : json::value(0);
    m["udp"] = true;
    m["xudp"] = true;
    m["tls"] = false;
    m["skip-cert-verify"] = false;
    auto scy = text("scy");
    m["cipher"] = scy && !scy->empty() ? *scy : std::string("auto");
    if (auto sni = text("sni"); sni && !sni->empty()) m["servername"] = *sni;
    std::string network;
    if (auto net = text("net")) {
      auto type = text("type");
      if (type && *type == "http") {
        network = "http";
      } else if (strings::ToLower(*net) == "http") {
        network = "h2";
      } else {
        network = strings::ToLower(*net);
      }
      m["network"] = network;
    }
    auto tls = text("tls");
    if (tls && strings::ToLower(*tls).ends_with("tls")) m["tls"] = true;
    if (auto alpn = text("alpn"); tls && alpn) m["alpn"] = SplitList(*alpn);
    auto path = text("path");
    auto host = text("host");
    bool has_path = path && !path->empty();
    bool has_host = host && !host->empty();
    if (network == "h2") {
      json::object o;
      o["path"] = has_path ? *path : std::string("/");
      if (has_host) o["host"] = OneItem(*host);
      m["h2-opts"] = std::move(o);
    } else if (network == "ws" || network == "httpupgrade") {
      json::object o;
      o["path"] = "/";
      json::object headers;
      if (has_host) headers["Host"] = *host;
      o["headers"] = std::move(headers);
      if (has_path) {
        std::string p = *path;
        if (auto ref = ParseUrl(*path)) {
          QueryValues q = ref->Query();
          if (auto ed = Atoi(q.Get("ed")); ed && q.Has("ed")) {
            if (network == "ws") {
              o["max-early-data"] = *ed;
              o["early-data-header-name"] = "Sec-WebSocket-Protocol";
            } else {
              o["v2ray-http-upgrade-fast-open"] = true;
            }
            q.Del("ed");
            ref->raw_query = q.Encode();
            p = ref->String();
          }
          if (auto eh = q.Get("eh"); !eh.empty()) o["early-data-header-name"] = eh;
        }
        o["path"] = p;
      }
      m["ws-opts"] = std::move(o);
    } else if (network == "grpc") {
      m["grpc-opts"] = json::object{{"grpc-service-name", member("path")}};
    } else if (network == "http") {
      json::object o;
      o["path"] = OneItem(has_path ? *path : std::string("/"));
      json::object headers;
      if (has_host) headers["Host"] = OneItem(*host);
      o["headers"] = std::move(headers);
      m["http-opts"] = std::move(o);
    }
    out_.push_back(std::move(m));
  }

  void Vless(std::string_view line) {
    auto u = ParseUrl(line);
    if (!u) return;
    if (auto dc = base64::DecodeStdEither(u->host)) u->host = std::move(*dc);
    json::object m;
    if (auto s = HandleVShareLink(names_, *u, "vless", m); !s) {
      Warn(s.error(), line);
      return;
    }
    QueryValues q = u->Query();
    if (auto flow = strings::ToLower(q.Get("flow")); !flow.empty()) m["flow"] = flow;
    if (auto enc = q.Get("encryption"); !enc.empty()) m["encryption"] = enc;
    out_.push_back(std::move(m));
  }

  const ConvertOptions& opts_;
  NameTable names_;
  std::vector<json::object> out_;
};

}  // namespace

std::string UniqueName(NameTable& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  ++it->second;
  return gofmt::Sprintf("%s-%02d", name, it->second);
}

Result<std::string> TryDecodeBase64(std::string_view s) {
  bool padded = s.size() % 4 == 0;
  const base64::Encoding std_enc{base64::Alphabet::kStd, padded};
  const base64::Encoding url_enc{base64::Alphabet::kUrl, padded};
  if (auto r = base64::Decode(std_enc, s)) return r;
  if (auto r = base64::Decode(url_enc, s)) return r;
  return Fail("invalid base64-encoded string");
}

Status HandleVShareLink(NameTable& names, const Url& url, std::string_view scheme,
                        json::object& proxy) {
  QueryValues q = url.Query();
  proxy["name"] = UniqueName(names, url.fragment);
  if (url.Hostname().empty()) return Fail("url.Hostname() is empty");
  if (url.Port().empty()) return Fail("url.Port() is empty");
  proxy["type"] = scheme;
  proxy["server"] = url.Hostname();
  proxy["port"] = url.Port();
  proxy["uuid"] = UserName(url);
  proxy["udp"] = true;
  std::string security = strings::ToLower(q.Get("security"));
  if ((security.size() >= 3 && security.ends_with("tls")) || security == "reality") {
    proxy["tls"] = true;
    std::string fp = q.Get("fp");
    proxy["client-fingerprint"] = fp.empty() ? "chrome" : fp;
    if (auto v = q.Get("alpn"); !v.empty()) proxy["alpn"] = SplitList(v);
    if (auto v = q.Get("pcs"); !v.empty()) proxy["fingerprint"] = v;
  }
  if (auto v = q.Get("sni"); !v.empty()) proxy["servername"] = v;
  if (auto pbk = q.Get("pbk"); !pbk.empty()) {
    proxy["reality-opts"] = json::object{{"public-key", pbk}, {"short-id", q.Get("sid")}};
  }
  std::string packet = q.Get("packetEncoding");
  if (packet == "packet") {
    proxy["packet-addr"] = true;
  } else if (packet != "none") {
    proxy["xudp"] = true;
  }
  std::string network = strings::ToLower(q.Get("type"));
  if (network.empty()) network = "tcp";
  std::string header_type = strings::ToLower(q.Get("headerType"));
  if (network == "tcp" && header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy["network"] = network;
  if (network == "h2") {
    json::object o;
    std::string path = q.Get("path");
    o["path"] = path.empty() ? "/" : path;
    if (auto host = q.Get("host"); !host.empty()) o["host"] = OneItem(host);
    proxy["h2-opts"] = std::move(o);
  } else if (network == "grpc") {
    proxy["grpc-opts"] = json::object{{"grpc-service-name", q.Get("serviceName")}};
  } else if (network == "http") {
    json::object o;
    std::string path = q.Get("path");
    o["path"] = OneItem(path.empty() ? "/" : path);
    if (auto method = q.Get("method"); !method.empty()) o["method"] = method;
    json::object headers;
    if (auto host = q.Get("host"); !host.empty()) headers["Host"] = OneItem(host);
    o["headers"] = std::move(headers);
    proxy["http-opts"] = std::move(o);
  } else if (network == "xhttp") {
    json::object o;
    for (const char* key : {"path", "host", "mode"}) {
      if (auto v = q.Get(key); !v.empty()) o[key] = v;
    }
    if (auto extra = q.Get("extra"); !extra.empty()) {
      if (auto obj = ParseObject(extra)) ParseXHTTPExtra(*obj, o);
    }
    proxy["xhttp-opts"] = std::move(o);
  } else if (network == "ws" || network == "httpupgrade") {
    json::object o;
    o["path"] = q.Get("path");
    o["headers"] = json::object{{"User-Agent", RandomUserAgent()}, {"Host", q.Get("host")}};
    if (auto ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      if (!n) return Fail(Errorf("bad WebSocket max early data size: %v", AtoiError(ed)));
      if (network == "ws") {
        o["max-early-data"] = *n;
        o["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        o["v2ray-http-upgrade-fast-open"] = true;
      }
    }
    if (auto eh = q.Get("eh"); !eh.empty()) o["early-data-header-name"] = eh;
    proxy["ws-opts"] = std::move(o);
  }
  return Ok();
}

void ParseXHTTPExtra(const json::object& extra, json::object& opts) {
  if (const json::value* v = Member(extra, "noGRPCHeader");
      v != nullptr && v->is_bool() && v->get_bool()) {
    opts["no-grpc-header"] = true;
  }
  PutText(opts, "x-padding-bytes", extra, "xPaddingBytes");
  if (const json::value* v = Member(extra, "xPaddingObfsMode"); v != nullptr && v->is_bool()) {
    opts["x-padding-obfs-mode"] = v->get_bool();
  }
  PutText(opts, "x-padding-key", extra, "xPaddingKey");
  PutText(opts, "x-padding-header", extra, "xPaddingHeader");
  PutText(opts, "x-padding-placement", extra, "xPaddingPlacement");
  PutText(opts, "x-padding-method", extra, "xPaddingMethod");
  PutText(opts, "uplink-http-method", extra, "uplinkHTTPMethod");
  if (auto t = Text(extra, "sessionIDPlacement")) {
    opts["session-placement"] = *t;
  } else {
    PutText(opts, "session-placement", extra, "sessionPlacement");
  }
  if (auto t = Text(extra, "sessionIDKey")) {
    opts["session-key"] = *t;
  } else {
    PutText(opts, "session-key", extra, "sessionKey");
  }
  PutText(opts, "session-table", extra, "sessionIDTable");
  if (auto t = Text(extra, "sessionIDLength")) {
    opts["session-length"] = *t;
  } else if (auto n = Number(extra, "sessionIDLength")) {
    opts["session-length"] = std::to_string(*n);
  }
  PutText(opts, "seq-placement", extra, "seqPlacement");
  PutText(opts, "seq-key", extra, "seqKey");
  PutText(opts, "uplink-data-placement", extra, "uplinkDataPlacement");
  PutText(opts, "uplink-data-key", extra, "uplinkDataKey");
  PutInt(opts, "uplink-chunk-size", extra, "uplinkChunkSize");
  PutInt(opts, "sc-max-each-post-bytes", extra, "scMaxEachPostBytes");
  PutInt(opts, "sc-min-posts-interval-ms", extra, "scMinPostsIntervalMs");
  if (const json::object* x = Object(extra, "xmux"); x != nullptr && !x->empty()) {
    json::object reuse = ReuseSettings(*x);
    if (!reuse.empty()) opts["reuse-settings"] = std::move(reuse);
  }
  if (const json::object* d = Object(extra, "downloadSettings")) {
    json::object download = DownloadSettings(*d);
    if (!download.empty()) opts["download-settings"] = std::move(download);
  }
}

Result<std::vector<json::object>> ConvertsV2Ray(std::string_view body,
                                                const ConvertOptions& options) {
  auto decoded = base64::DecodeStdEither(body);
  std::string_view text = decoded ? std::string_view(*decoded) : body;
  Converter c(options);
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    line = strings::TrimRight(line, " \r");
    if (!line.empty() && line.find("://") != std::string_view::npos) c.Line(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  auto out = c.Take();
  if (out.empty()) return Fail("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace orvane::common::convert
