#include "listener/hysteria2/masquerade.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "common/net/io.h"
#include "common/strings/percent.h"
#include "common/strings/strings.h"

namespace orvane::listener::hysteria2 {

namespace fs = std::filesystem;
namespace http3 = transport::http3;
using net::Task;

namespace {

constexpr size_t kMaxRequestBody = 1 << 20;
constexpr size_t kMaxResponseHead = 64 << 10;

using net::WriteAll;

Task<void> Reply(http3::RequestStreamPtr s, int status) {
  http3::Response r;
  r.status = status;
  r.headers = {{"content-length", "0"}};
  (void)co_await s->WriteHeaders(http3::ResponseFields(r), true);
}

std::string ContentType(const fs::path& p) {
  const std::string ext = strings::ToLower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Request path without its query, percent-decoded; nothing for a malformed escape or a NUL.
std::optional<std::string> DecodePath(std::string_view p) {
  auto out = strings::PathUnescape(p.substr(0, p.find('?')));
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::optional<fs::path> ResolveInside(const fs::path& root, std::string_view request_path) {
  auto decoded = DecodePath(request_path);
  if (!decoded) return std::nullopt;
  fs::path rel;
  size_t start = 0;
  const std::string& d = *decoded;
  while (start <= d.size()) {
    size_t slash = d.find_first_of("/\\", start);
    std::string seg = d.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") rel /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Links may still point elsewhere: the resolved path must stay under the root.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;
  return full;
}

transport::hysteria2::MasqueradeHandler FileMasquerade(fs::path root) {
  return [root](http3::RequestStreamPtr s, http3::Request req) -> Task<void> {
    if (req.method != "GET" && req.method != "HEAD") {
      co_await Reply(s, 405);
      co_return;
    }
    auto p = ResolveInside(root, req.path);
    std::error_code ec;
    if (p && fs::is_directory(*p, ec)) *p /= "index.html";
    if (!p || !fs::is_regular_file(*p, ec)) {
      co_await Reply(s, 404);
      co_return;
    }
    std::ifstream in(*p, std::ios::binary);
    if (!in) {
      co_await Reply(s, 404);
      co_return;
    }
    const auto size = fs::file_size(*p, ec);
    http3::Response r;
    r.status = 200;
    r.headers = {{"content-type", ContentType(*p)}, {"content-length", std::to_string(size)}};
    const bool head = req.method == "HEAD";
    if (!co_await s->WriteHeaders(http3::ResponseFields(r), head) || head) co_return;
    std::vector<uint8_t> buf(64 << 10);
    while (in) {
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      if (!co_await WriteAll(*s, std::span(buf).first(n))) co_return;
    }
    (void)co_await s->CloseWrite();
  };
}

namespace {

bool HopByHop(const std::string& name) {
  static const char* kDrop[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                "upgrade", "te", "trailer", "host", "content-length",
                                "forwarded", "via", "x-forwarded-for", "x-forwarded-host",
                                "x-forwarded-proto", "x-real-ip"};
  for (const char* d : kDrop) {
    if (name == d) return true;
  }
  return false;
}

struct UpstreamResponse {
  int status = 0;
  http3::Fields headers;
  bool chunked = false;
  std::optional<size_t> length;
  std::string rest;  // body bytes read with the head
};

Task<Result<UpstreamResponse>> ReadHead(net::Conn& c) {
  std::string buf;
  std::vector<uint8_t> chunk(16 << 10);
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxResponseHead) co_return Fail("masquerade: response head too large");
    auto n = co_await c.Read(chunk);
    if (!n) co_return Fail(n.error());
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  UpstreamResponse r;
  std::string_view head(buf.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) co_return Fail("masquerade: bad status line");
  try {
    r.status = std::stoi(std::string(line.substr(9, 3)));
  } catch (...) {
    co_return Fail("masquerade: bad status line");
  }
  if (r.status < 200 || r.status > 599) co_return Fail("masquerade: bad status");
  while (eol != std::string_view::npos) {
    const size_t from = eol + 2;
    eol = head.find("\r\n", from);
    std::string_view h = head.substr(from, eol == std::string_view::npos ? std::string_view::npos
                                                                         : eol - from);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = strings::ToLower(std::string(h.substr(0, colon)));
    std::string_view v = h.substr(colon + 1);
    v = strings::Trim(v, " \t");
    if (name == "transfer-encoding" && strings::ToLower(v).find("chunked") != std::string::npos) {
      r.chunked = true;
    }
    if (name == "content-length") {
      try {
        r.length = static_cast<size_t>(std::stoull(std::string(v)));
      } catch (...) {
        co_return Fail("masquerade: bad content length");
      }
    }
    if (HopByHop(name)) continue;
    r.headers.push_back({name, std::string(v)});
  }
  r.rest = buf.substr(end + 4);
  co_return r;
}

}  // namespace

transport::hysteria2::MasqueradeHandler ProxyMasquerade(std::string scheme, std::string host_port,
                                                        std::string path, std::string query,
                                                        UpstreamDialer dial) {
  return [scheme, host_port, path, query, dial](http3::RequestStreamPtr s,
                                                http3::Request req) -> Task<void> {
    // The request body (bounded), then the upstream exchange over HTTP/1.1 with Connection: close.
    std::string body;
    std::vector<uint8_t> chunk(16 << 10);
    for (;;) {
      auto n = co_await s->Read(chunk);
      if (!n) break;
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
      if (body.size() > kMaxRequestBody) {
        co_await Reply(s, 413);
        co_return;
      }
    }
    std::string req_path = req.path.empty() ? "/" : req.path;
    std::string req_query;
    if (auto q = req_path.find('?'); q != std::string::npos) {
      req_query = req_path.substr(q + 1);
      req_path.resize(q);
    }
    std::string joined = path;
    if (joined.empty()) joined = "/";
    if (joined.back() == '/' && !req_path.empty() && req_path.front() == '/') joined.pop_back();
    if (!joined.empty() && joined.back() != '/' && !req_path.empty() && req_path.front() != '/') joined += '/';
    joined += req_path;
    std::string q = query;
    if (!q.empty() && !req_query.empty()) q += '&';
    q += req_query;
    if (!q.empty()) joined += "?" + q;

    auto ex = s->GetExecutor();
    auto c = co_await dial(ex, host_port);
    if (!c) {
      co_await Reply(s, 502);
      co_return;
    }
    std::string head = req.method + " " + joined + " HTTP/1.1\r\nHost: " +
                       (req.authority.empty() ? host_port : req.authority) + "\r\n";
    for (const auto& f : req.headers) {
      if (HopByHop(f.name) || f.name.find_first_of("\r\n") != std::string::npos ||
          f.value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      head += f.name + ": " + f.value + "\r\n";
    }
    if (!body.empty() || (req.method != "GET" && req.method != "HEAD")) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    head += body;
    auto conn = *c;
    if (!co_await WriteAll(*conn, {reinterpret_cast<const uint8_t*>(head.data()), head.size()})) {
      (void)conn->Close();
      co_await Reply(s, 502);
      co_return;
    }
    auto r = co_await ReadHead(*conn);
    if (!r) {
      (void)conn->Close();
      co_await Reply(s, 502);
      co_return;
    }
    http3::Response resp;
    resp.status = r->status;
    resp.headers = r->headers;
    if (r->length && !r->chunked) resp.headers.push_back({"content-length", std::to_string(*r->length)});
    if (!co_await s->WriteHeaders(http3::ResponseFields(resp))) {
      (void)conn->Close();
      co_return;
    }
    // The body: de-chunked, or as long as the length says, or to the end of the connection.
    std::string pending = std::move(r->rest);
    size_t sent = 0;
    bool eof = false;
    auto more = [&]() -> Task<bool> {
      if (eof) co_return false;
      auto n = co_await conn->Read(chunk);
      if (!n) {
        eof = true;
        co_return false;
      }
      pending.append(reinterpret_cast<const char*>(chunk.data()), *n);
      co_return true;
    };
    auto emit = [&](std::string_view b) -> Task<bool> {
      sent += b.size();
      co_return static_cast<bool>(
          co_await WriteAll(*s, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}));
    };
    if (r->chunked) {
      for (;;) {
        size_t eol;
        while ((eol = pending.find("\r\n")) == std::string::npos) {
          if (!co_await more()) goto done;
        }
        size_t size = 0;
        try {
          size = std::stoul(pending.substr(0, eol), nullptr, 16);
        } catch (...) {
          goto done;
        }
        pending.erase(0, eol + 2);
        if (size == 0) break;
        while (pending.size() < size + 2) {
          if (!co_await more()) goto done;
        }
        if (!co_await emit(std::string_view(pending).substr(0, size))) goto done;
        pending.erase(0, size + 2);
      }
    } else {
      for (;;) {
        if (!pending.empty()) {
          std::string_view b = pending;
          if (r->length) b = b.substr(0, *r->length - sent);
          if (!co_await emit(b)) goto done;
          pending.clear();
        }
        if (r->length && sent >= *r->length) break;
        if (!co_await more()) break;
      }
    }
    (void)co_await s->CloseWrite();
  done:
    (void)conn->Close();
  };
}

}  // namespace orvane::listener::hysteria2
