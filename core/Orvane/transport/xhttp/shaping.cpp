#include "transport/xhttp/shaping.h"

#include <openssl/rand.h>

#include <cmath>

#include "common/base64/base64.h"
#include "common/strings/strings.h"
#include "transport/xhttp/browser.h"

namespace orvane::transport::xhttp {

namespace {

// Code lengths in bits of the HPACK Huffman code (RFC 7541, Appendix B), by byte value.
constexpr uint8_t kHuffmanBits[256] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
};

const char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The host part of host[:port] (brackets of an IPv6 literal removed), or the text itself when it
// does not split as host and port.
std::string HostPart(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::string(s);
    std::string_view rest = s.substr(end + 1);
    if (rest.empty()) return std::string(s);  // no port
    if (rest.front() != ':') return std::string(s);
    return std::string(s.substr(1, end - 1));
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::string(s);
  if (s.find(':') != colon) return std::string(s);  // bare IPv6: no port
  return std::string(s.substr(0, colon));
}

std::vector<std::string> Chunks(std::string_view payload, const Range& chunk) {
  std::vector<std::string> out;
  if (payload.empty()) return out;
  std::string enc = base64::Encode(base64::kRawURLEncoding, payload);
  size_t off = 0;
  while (off < enc.size()) {
    int64_t n = chunk.Rand();
    if (n <= 0) n = 1;
    size_t take = std::min(enc.size() - off, static_cast<size_t>(n));
    out.push_back(enc.substr(off, take));
    off += take;
  }
  return out;
}

}  // namespace

bool equalHost(std::string_view a, std::string_view b) {
  return HostPart(strings::ToLower(a)) == HostPart(strings::ToLower(b));
}

size_t HuffmanSize(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return static_cast<size_t>((bits + 7) / 8);
}

std::optional<std::string> randStringFromCharset(int64_t n, std::string_view alphabet) {
  if (n < 1 || alphabet.empty()) return std::nullopt;
  const size_t L = alphabet.size();
  const unsigned limit = 256 - static_cast<unsigned>(256 % L);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  uint8_t buf[256];
  while (out.size() < static_cast<size_t>(n)) {
    if (RAND_bytes(buf, sizeof buf) != 1) return std::nullopt;
    for (uint8_t b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % L]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

std::string GenerateTokenishPaddingBase62(int64_t target) {
  int64_t count = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(double(target) / 0.8)));
  auto s = randStringFromCharset(count, std::string_view(kBase62, 62));
  if (!s) return "";
  std::string t = std::move(*s);
  bool x_next = true;
  for (int i = 0; i < 150; ++i) {
    int64_t size = static_cast<int64_t>(HuffmanSize(t));
    if (std::llabs(size - target) <= 2) break;
    if (size < target) {
      t.push_back(x_next ? 'X' : 'Z');
      x_next = !x_next;
    } else {
      if (t.size() <= 1) break;
      t.pop_back();
    }
  }
  return t;
}

std::string GeneratePadding(std::string_view method, int64_t length) {
  if (length <= 0) return "";
  if (method == "tokenish") {
    std::string t = GenerateTokenishPaddingBase62(length);
    if (!t.empty()) return t;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

void ApplyXPaddingToHeader(Header& h, const XPaddingConfig& c) {
  std::string pad = GeneratePadding(c.Method, c.Length);
  if (c.Placement.Placement == "header") {
    h.Set(Canonical(c.Placement.Header), pad);
  } else if (c.Placement.Placement == "queryInHeader") {
    if (c.Placement.RawURL.empty()) {
      h.Set(Canonical(c.Placement.Header), "?" + c.Placement.Key + "=" + pad);
      return;
    }
    auto u = ParseURL(c.Placement.RawURL);
    if (!u) return;
    u->raw_query = c.Placement.Key + "=" + pad;
    h.Set(Canonical(c.Placement.Header), u->String());
  }
}

void ApplyPaddingToQuery(URL& u, const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  Query q = ParseQuery(u.raw_query);
  QuerySet(q, key, value);
  u.raw_query = EncodeQuery(q);
}

void ApplyXPaddingToRequest(Request& r, const XPaddingConfig& c) {
  const std::string& p = c.Placement.Placement;
  if (p == "header" || p == "queryInHeader") {
    ApplyXPaddingToHeader(r.header, c);
    return;
  }
  std::string pad = GeneratePadding(c.Method, c.Length);
  if (p == "query") {
    ApplyPaddingToQuery(r.url, c.Placement.Key, pad);
  } else if (p == "cookie") {
    if (!c.Placement.Key.empty() && !pad.empty()) r.cookies.emplace_back(c.Placement.Key, pad);
  }
}

void ApplyXPaddingToResponse(Header& h, const XPaddingConfig& c) {
  const std::string& p = c.Placement.Placement;
  if (p == "header" || p == "queryInHeader") {
    ApplyXPaddingToHeader(h, c);
  } else if (p == "cookie") {
    std::string pad = GeneratePadding(c.Method, c.Length);
    if (!c.Placement.Key.empty() && !pad.empty()) {
      h.Add("Set-Cookie", c.Placement.Key + "=" + pad + "; Path=/");
    }
  }
}

XPaddingConfig ClientPaddingConfig(const Config& cfg, int64_t length, const std::string& url) {
  XPaddingConfig c;
  c.Length = length;
  if (cfg.XPaddingObfsMode) {
    c.Placement = {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, url};
    c.Method = cfg.XPaddingMethod;
  } else {
    c.Placement = {"queryInHeader", "x_padding", "Referer", url};
  }
  return c;
}

XPaddingConfig ServerPaddingConfig(const Config& cfg, int64_t length) {
  XPaddingConfig c;
  c.Length = length;
  if (cfg.XPaddingObfsMode) {
    c.Placement = {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, ""};
    c.Method = cfg.XPaddingMethod;
  } else {
    c.Placement = {"header", "", "X-Padding", ""};
  }
  return c;
}

std::string ExtractXPaddingFromRequest(const Config& cfg, const Request& r, bool obfs) {
  if (!obfs) {
    std::string ref = r.header.Get("Referer");
    if (ref.empty()) return QueryGet(ParseQuery(r.url.raw_query), "x_padding");
    if (auto u = ParseURL(ref)) return QueryGet(ParseQuery(u->raw_query), "x_padding");
  }
  if (!cfg.XPaddingKey.empty()) {
    std::string v = r.Cookie(cfg.XPaddingKey);
    if (!v.empty()) return v;
  }
  if (!cfg.XPaddingHeader.empty()) {
    std::string v = r.header.Get(cfg.XPaddingHeader);
    if (!v.empty()) {
      if (cfg.XPaddingPlacement == "header") return v;
      if (auto u = ParseURL(v)) return QueryGet(ParseQuery(u->raw_query), cfg.XPaddingKey);
      return "";
    }
  }
  if (!cfg.XPaddingKey.empty()) {
    for (const auto& [k, v] : ParseQuery(r.url.raw_query)) {
      if (k == cfg.XPaddingKey && !v.empty()) return v;
    }
  }
  return "";
}

bool IsPaddingValid(const Config& cfg, std::string_view p, int64_t min, int64_t max,
                    std::string_view method) {
  if (p.empty()) return false;
  if (max <= 0) {
    if (auto r = cfg.GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    int64_t s = static_cast<int64_t>(HuffmanSize(p));
    return s >= std::max<int64_t>(min - 2, 0) && s <= max + 2;
  }
  int64_t n = static_cast<int64_t>(p.size());
  return n >= min && n <= max;
}

Header GetRequestHeader(const Config& cfg) {
  Header h;
  for (const auto& [k, v] : cfg.Headers) h.Set(Canonical(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

Result<Header> GetRequestHeaderWithPayload(const Config& cfg, std::string_view payload,
                                           const Range& chunk) {
  Header h = GetRequestHeader(cfg);
  auto parts = Chunks(payload, chunk);
  for (size_t i = 0; i < parts.size(); ++i) {
    h.Set(Canonical(cfg.UplinkDataKey + "-" + std::to_string(i)), std::move(parts[i]));
  }
  return h;
}

Result<std::vector<std::pair<std::string, std::string>>> GetRequestCookiesWithPayload(
    const Config& cfg, std::string_view payload, const Range& chunk) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parts = Chunks(payload, chunk);
  for (size_t i = 0; i < parts.size(); ++i) {
    out.emplace_back(cfg.UplinkDataKey + "_" + std::to_string(i), std::move(parts[i]));
  }
  return out;
}

namespace {

void Place(Request& r, const std::string& placement, const std::string& key,
           const std::string& value) {
  if (placement == "path") {
    if (!r.url.path.empty() && r.url.path.back() == '/') {
      r.url.path += value;
    } else {
      r.url.path += "/" + value;
    }
  } else if (placement == "query") {
    Query q = ParseQuery(r.url.raw_query);
    QuerySet(q, key, value);
    r.url.raw_query = EncodeQuery(q);
  } else if (placement == "cookie") {
    r.cookies.emplace_back(key, value);
  } else if (placement == "header") {
    r.header.Set(Canonical(key), value);
  }
}

Status ApplyPadding(const Config& cfg, Request& r) {
  auto pr = cfg.GetNormalizedXPaddingBytes();
  if (!pr) return Fail(pr.error());
  XPaddingConfig c = ClientPaddingConfig(cfg, pr->Rand(), r.url.String());
  ApplyXPaddingToRequest(r, c);
  return Ok();
}

}  // namespace

void ApplyMetaToRequest(const Config& cfg, Request& r, const std::string& session,
                        const std::string& seq) {
  if (!session.empty()) {
    Place(r, cfg.GetNormalizedSessionPlacement(), cfg.GetNormalizedSessionKey(), session);
  }
  if (!seq.empty()) Place(r, cfg.GetNormalizedSeqPlacement(), cfg.GetNormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& cfg, const Request& r,
                                                           const std::string& prefix) {
  std::string sp = cfg.GetNormalizedSessionPlacement();
  std::string qp = cfg.GetNormalizedSeqPlacement();
  std::vector<std::string> parts;
  if (sp == "path" || qp == "path") {
    std::string rest = r.url.path.size() >= prefix.size() ? r.url.path.substr(prefix.size()) : "";
    size_t start = 0;
    for (;;) {
      size_t i = rest.find('/', start);
      parts.push_back(rest.substr(start, i == std::string::npos ? std::string::npos : i - start));
      if (i == std::string::npos) break;
      start = i + 1;
    }
  }
  auto read = [&](const std::string& placement, const std::string& key) -> std::string {
    if (placement == "query") return QueryGet(ParseQuery(r.url.raw_query), key);
    if (placement == "cookie") return r.Cookie(key);
    if (placement == "header") return r.header.Get(key);
    return "";
  };
  std::string session =
      sp == "path" ? (parts.empty() ? "" : parts[0]) : read(sp, cfg.GetNormalizedSessionKey());
  std::string seq;
  if (qp == "path") {
    size_t idx = sp == "path" ? 1 : 0;
    if (idx < parts.size()) seq = parts[idx];
  } else {
    seq = read(qp, cfg.GetNormalizedSeqKey());
  }
  return {session, seq};
}

Status FillStreamRequest(const Config& cfg, Request& r, const std::string& session) {
  r.header = GetRequestHeader(cfg);
  if (auto s = ApplyPadding(cfg, r); !s) return s;
  ApplyMetaToRequest(cfg, r, session, "");
  if (r.body && !cfg.NoGRPCHeader) r.header.Set("Content-Type", "application/grpc");
  return Ok();
}

Status FillPacketRequest(const Config& cfg, Request& r, const std::string& session,
                         const std::string& seq, std::string payload) {
  std::string p = cfg.GetNormalizedUplinkDataPlacement();
  if (p == "body" || p == "auto") {
    r.header = GetRequestHeader(cfg);
    r.fixed_body = std::move(payload);
  } else if (p == "cookie") {
    auto chunk = cfg.GetNormalizedUplinkChunkSize();
    if (!chunk) return Fail(chunk.error());
    r.header = GetRequestHeader(cfg);
    auto cs = GetRequestCookiesWithPayload(cfg, payload, *chunk);
    if (!cs) return Fail(cs.error());
    for (auto& c : *cs) r.cookies.push_back(std::move(c));
    r.fixed_body = std::string();
  } else if (p == "header") {
    auto chunk = cfg.GetNormalizedUplinkChunkSize();
    if (!chunk) return Fail(chunk.error());
    auto h = GetRequestHeaderWithPayload(cfg, payload, *chunk);
    if (!h) return Fail(h.error());
    r.header = std::move(*h);
    r.fixed_body = std::string();
  } else {
    r.fixed_body = std::string();
  }
  if (auto s = ApplyPadding(cfg, r); !s) return s;
  ApplyMetaToRequest(cfg, r, session, seq);
  return Ok();
}

void WriteResponseHeader(const Config& cfg, Header& h, std::string_view method,
                         const Header& request, std::string_view request_host) {
  bool credentials = cfg.GetNormalizedSessionPlacement() == "cookie" ||
                     cfg.GetNormalizedSeqPlacement() == "cookie" ||
                     cfg.XPaddingPlacement == "cookie" ||
                     cfg.GetNormalizedUplinkDataPlacement() == "cookie";
  std::string origin = request.Get("Origin");
  if (credentials) {
    // Credentials are allowed only to the server's own origin: reflecting any Origin together
    // with Allow-Credentials would let every site make credentialed requests here.
    auto u = origin.empty() ? std::nullopt : ParseURL(origin);
    bool same = u && !u->host.empty() && equalHost(u->host, request_host);
    if (same) {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
    } else {
      h.Set("Access-Control-Allow-Origin", "*");
    }
  } else {
    h.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  }
  if (method == "OPTIONS") {
    std::string m = request.Get("Access-Control-Request-Method");
    std::string hs = request.Get("Access-Control-Request-Headers");
    h.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    h.Set("Access-Control-Allow-Headers", hs.empty() ? "*" : hs);
  }
}

}  // namespace orvane::transport::xhttp
