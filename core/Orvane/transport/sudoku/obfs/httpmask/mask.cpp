#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "common/base64/base64.h"
#include "common/strings/percent.h"
#include "common/strings/strings.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"

namespace orvane::transport::sudoku::httpmask {

const std::array<std::string_view, 10> kPaths = {
    "/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",  "/stream",     "/ws"};
const std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile Safari/537.36",
};
const std::array<std::string_view, 4> kAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::array<std::string_view, 5> kAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::array<std::string_view, 3> kAcceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                          "br, gzip, deflate"};
const std::array<std::string_view, 3> kContentTypes = {"application/octet-stream",
                                                       "application/x-protobuf", "application/json"};

namespace {

// The 24-character label of the token key derivation, shared by client and server.
constexpr std::string_view kAuthLabel = "velora-tunnel-auth-key-1";
static_assert(kAuthLabel.size() == 24);

// Camouflage picks: one generator per thread, seeded from the clock.
std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::System()->WallNow().time_since_epoch())
          .count()));
  return g;
}
uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(Gen()); }
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& a) {
  return a[Below(N)];
}

bool UrlSafeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek) {
  if (peek.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(peek.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

std::string TrimPortForHost(std::string_view s) {
  // Split as host:port: a bracketed IPv6 literal, or the text before the last colon when it is
  // the only one.
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::string(s);
    host = s.substr(1, end - 1);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || s.find(':') != colon) return std::string(s);
    host = s.substr(0, colon);
  }
  if (host.empty()) return std::string(s);
  return std::string(host);
}

std::string RandomRequestHeader(std::string_view host, std::string_view path_root) {
  std::string b;
  b.reserve(1024);
  const std::string path = JoinPathRoot(path_root, Pick(kPaths));
  auto common = [&] {
    b += "Host: ";
    b += host;
    b += "\r\nUser-Agent: ";
    b += Pick(kUserAgents);
    b += "\r\nAccept: ";
    b += Pick(kAccepts);
    b += "\r\nAccept-Language: ";
    b += Pick(kAcceptLanguages);
    b += "\r\nAccept-Encoding: ";
    b += Pick(kAcceptEncodings);
    b += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  };
  if (Below(10) >= 2) {
    const std::string_view ct = Pick(kContentTypes);
    const uint64_t length = Below(10481665) + 4096;
    b += "POST " + path + " HTTP/1.1\r\n";
    common();
    b += "Content-Type: ";
    b += ct;
    b += "\r\nContent-Length: " + std::to_string(length);
    if (Below(2) == 0) b += "\r\nX-Requested-With: XMLHttpRequest";
    if (Below(3) == 0) b += "\r\nReferer: https://" + TrimPortForHost(host) + "/";
    b += "\r\n\r\n";
  } else {
    std::string key(16, '\0');
    for (auto& c : key) c = static_cast<char>(Below(256));
    b += "GET " + path + " HTTP/1.1\r\n";
    common();
    b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    b += base64::Encode(base64::kStdEncoding, key);
    b += "\r\nOrigin: https://" + TrimPortForHost(host) + "\r\n\r\n";
  }
  return b;
}

Task<Status> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                  std::string_view path_root) {
  const std::string h = RandomRequestHeader(host, path_root);
  auto r = co_await w.Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<size_t>> BufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await next_->Read(b);
}

Task<Result<std::string>> BufferedConn::ReadLine(std::string* partial) {
  for (;;) {
    const auto held = Buffered();
    const auto* nl = held.empty() ? nullptr
                                  : static_cast<const uint8_t*>(
                                        std::memchr(held.data(), '\n', held.size()));
    if (nl) {
      const size_t n = static_cast<size_t>(nl - held.data()) + 1;
      std::string line(reinterpret_cast<const char*>(held.data()), n);
      off_ += n;
      co_return line;
    }
    if (held.size() >= cap_) {
      partial->assign(reinterpret_cast<const char*>(held.data()), held.size());
      off_ = buf_.size();
      co_return Fail("bufio: buffer full");
    }
    // Compact and fill.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
    const size_t have = buf_.size();
    buf_.resize(cap_);
    auto r = co_await next_->Read(std::span<uint8_t>(buf_).subspan(have));
    buf_.resize(have + (r ? *r : 0));
    if (!r) {
      partial->assign(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      off_ = buf_.size();
      co_return Fail(r.error());
    }
  }
}

Task<ConsumeResult> ConsumeHeader(BufferedConn& r) {
  ConsumeResult out;
  std::string partial;
  auto first = co_await r.ReadLine(&partial);
  if (!first) co_return ConsumeResult{partial, first.error()};
  out.consumed = *first;
  bool ok = false;
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
    if (first->starts_with(m)) ok = true;
  }
  if (!ok) {
    out.err = Errorf("invalid method or garbage: %s", std::string(strings::TrimSpace(*first)));
    co_return out;
  }
  for (;;) {
    partial.clear();
    auto line = co_await r.ReadLine(&partial);
    if (!line) {
      out.consumed += partial;
      out.err = line.error();
      co_return out;
    }
    out.consumed += *line;
    if (*line == "\r\n" || *line == "\n") co_return out;
  }
}

std::string NormalizePathRoot(std::string_view root) {
  std::string_view s = strings::TrimSpace(root);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  for (char c : s) {
    if (!UrlSafeChar(c)) return {};
  }
  return "/" + std::string(s);
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  if (path.starts_with(r + "/")) return {std::string(path.substr(r.size())), true};
  return {{}, false};
}

std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m(strings::TrimSpace(mode));
  m = strings::ToLower(m);
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream" || m == "legacy") return m;
  return "legacy";
}

std::shared_ptr<const TunnelAuth> TunnelAuth::New(std::string_view auth_key, std::chrono::seconds skew) {
  const std::string_view k = strings::TrimSpace(auth_key);
  if (k.empty()) return nullptr;
  auto a = std::make_shared<TunnelAuth>();
  std::string in(kAuthLabel);
  in += k;
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), a->key_.data());
  a->skew_seconds_ = skew.count() > 0 ? skew.count() : 60;
  return a;
}

std::array<uint8_t, 32> TunnelAuth::Tag(std::string_view mode, std::string_view method,
                                        std::string_view path, int64_t issued) const {
  std::string m(strings::TrimSpace(method));
  m = strings::ToUpper(m);
  if (m.empty()) m = "GET";
  std::string msg(mode);
  msg.push_back('\0');
  msg += m;
  msg.push_back('\0');
  msg += strings::TrimSpace(path);
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(static_cast<uint64_t>(issued) >> (8 * i)));
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t now) const {
  std::string raw(24, '\0');
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(static_cast<uint64_t>(now) >> (8 * (7 - i)));
  const auto tag = Tag(mode, method, path, now);
  std::memcpy(raw.data() + 8, tag.data(), 16);
  return base64::Encode(base64::kRawURLEncoding, raw);
}

bool TunnelAuth::Verify(std::string_view value, std::string_view mode, std::string_view method,
                        std::string_view path, int64_t now) const {
  std::string_view v = strings::TrimSpace(value);
  if (v.empty()) return false;
  if (v.size() > 7) {
    std::string head(v.substr(0, 7));
    head = strings::ToLower(head);
    if (head == "bearer ") v = strings::TrimSpace(v.substr(7));
  }
  auto raw = base64::Decode(base64::kRawURLEncoding, v);
  if (!raw || raw->size() != 24) return false;
  int64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = static_cast<int64_t>(static_cast<uint64_t>(issued) << 8 | static_cast<uint8_t>((*raw)[i]));
  const int64_t d = now - issued;
  if (d > skew_seconds_ || d < -skew_seconds_) return false;
  const auto tag = Tag(mode, method, path, issued);
  return CRYPTO_memcmp(tag.data(), raw->data() + 8, 16) == 0;
}

std::string MakeToken(const TunnelAuthPtr& a, std::string_view mode, std::string_view method,
                      std::string_view path, int64_t now) {
  return a ? a->Token(mode, method, path, now) : std::string();
}

bool VerifyValue(const TunnelAuthPtr& a, std::string_view value, std::string_view mode,
                 std::string_view method, std::string_view path, int64_t now) {
  return a ? a->Verify(value, mode, method, path, now) : true;
}

namespace {

using strings::QueryEscape;
using strings::QueryUnescape;  // fails on a bad escape

using Query = std::map<std::string, std::vector<std::string>>;

Query ParseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace

std::string QueryFirst(std::string_view raw_query, std::string_view key) {
  const Query q = ParseQuery(raw_query);
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string SetQueryParam(std::string_view url, std::string_view key, std::string_view value) {
  const size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string_view base = url.substr(0, hash);
  const size_t qm = base.find('?');
  Query q = ParseQuery(qm == std::string_view::npos ? std::string_view() : base.substr(qm + 1));
  q[std::string(key)] = {std::string(value)};
  return std::string(base.substr(0, qm)) + "?" + EncodeQuery(q) + std::string(fragment);
}

Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(url);
  if (url.find("://") == std::string_view::npos) return Fail(Errorf("parse %q: missing protocol scheme", std::string(url)));
  return SetQueryParam(url, "ed",
                       base64::Encode(base64::kRawURLEncoding,
                                      {reinterpret_cast<const char*>(payload.data()), payload.size()}));
}

Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view raw_query) {
  const Query q = ParseQuery(raw_query);
  auto it = q.find("ed");
  if (it == q.end() || it->second.empty()) return std::vector<uint8_t>{};
  const std::string_view v = strings::TrimSpace(it->second.front());
  if (v.empty()) return std::vector<uint8_t>{};
  auto d = base64::Decode(base64::kRawURLEncoding, v);
  if (!d) return Fail(d.error());
  return std::vector<uint8_t>(d->begin(), d->end());
}

std::string AuthorizeBody(std::string_view token, std::span<const uint8_t> early_payload) {
  std::string b = "token=" + std::string(token);
  if (!early_payload.empty()) {
    b += "\ned=" + base64::Encode(base64::kRawURLEncoding,
                                  {reinterpret_cast<const char*>(early_payload.data()), early_payload.size()});
  }
  return b;
}

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  const std::string_view b = strings::TrimSpace(body);
  const size_t at = b.find("token=");
  if (at == std::string_view::npos) return Fail("missing token");
  size_t end = at + 6;
  while (end < b.size() && UrlSafeChar(b[end])) ++end;
  if (end == at + 6) return Fail("empty token");
  AuthorizeResponse r;
  r.token = std::string(b.substr(at + 6, end - at - 6));
  std::string_view rest = b;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = strings::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("ed=")) continue;
    const std::string_view v = strings::TrimSpace(line.substr(3));
    if (!v.empty()) {
      auto d = base64::Decode(base64::kRawURLEncoding, v);
      if (!d) return Fail(Errorf("decode early authorize payload failed: %w", d.error()));
      r.early_payload.assign(d->begin(), d->end());
    }
    break;
  }
  return r;
}

}  // namespace orvane::transport::sudoku::httpmask
