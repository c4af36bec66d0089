// The engine's HTTP client reads whatever a provider, geodata or update server answers, and
// follows its redirects. The peer of every dial sends one segment of the input (segments are
// separated by "@@NEXT@@"); HTTP/2 is driven by the input's frames after the client's preface.
// Checks: the request ends (no crash, no hang), no more hops than the redirect limit, a body never
// longer than the limit, the credentials of the first URL never sent to another host unless the
// redirect itself carried credentials, and header values without line breaks.
//
// Input: a mode byte (0: HTTP/1.1 through the client with redirects, 1: one HTTP/2 exchange),
// then the peer's bytes.
#include <cctype>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/http/detail.h"
#include "component/http/http.h"

using namespace orvane;
using namespace orvane::component::http;
namespace hd = orvane::component::http::detail;

namespace {

constexpr uint64_t kLimit = 4096;
const std::string kFirstHost = "first.example";
// "Basic " + base64("user:pass"), what the first URL's credentials become.
const std::string kCredentials = "Authorization: Basic dXNlcjpwYXNz";

struct Hop {
  std::string host;     // the dialled destination's host
  std::string request;  // what the client sent
  std::string segment;  // what the peer answered
};

struct Run {
  std::vector<std::string> segments;
  std::vector<Hop> hops;
};

// Host names compare without regard to case, as the client compares them.
bool SameSite(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == kFirstHost ||
         (host.size() > kFirstHost.size() &&
          host.compare(host.size() - kFirstHost.size() - 1, std::string::npos, "." + kFirstHost) == 0);
}

// Whether the client's request is complete: the head for HTTP/1.1; for HTTP/2 the preface and
// a HEADERS frame.
bool RequestDone(const std::string& req, bool h2) {
  // A TLS hello (after a redirect to https) is answered as soon as it starts.
  if (!h2) return req.find("\r\n\r\n") != std::string::npos || (!req.empty() && req[0] == 0x16);
  size_t at = 24;  // the connection preface
  while (at + 9 <= req.size()) {
    const size_t len = size_t(uint8_t(req[at])) << 16 | size_t(uint8_t(req[at + 1])) << 8 |
                       uint8_t(req[at + 2]);
    if (req[at + 3] == 1) return true;
    at += 9 + len;
  }
  return false;
}

// The in-memory pipe has no half close: the peer reads the request, answers and closes.
net::Task<void> Peer(Run& r, size_t hop, net::ConnPtr c, bool h2) {
  std::array<uint8_t, 4096> b;
  while (!RequestDone(r.hops[hop].request, h2)) {
    auto n = co_await c->Read(b);
    if (!n) break;
    r.hops[hop].request.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  const std::string& seg = r.hops[hop].segment;
  if (!seg.empty()) {
    (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seg.data()),
                                                     seg.size()));
  }
  (void)c->Close();
}

void CheckResponse(const Response& resp) {
  if (resp.body.size() > kLimit) std::abort();
  for (const auto& [k, vs] : resp.header) {
    for (const auto& v : vs) {
      if (v.find('\n') != std::string::npos || v.find('\r') != std::string::npos) std::abort();
    }
  }
}

void Http1(const uint8_t* data, size_t size) {
  Run r;
  std::string all(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0;;) {
    size_t next = all.find("@@NEXT@@", at);
    r.segments.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 8;
  }
  boost::asio::io_context io;
  auto dialer = net::MakeDialer([&r](const context::Context&, const std::string&,
                                     const netip::Destination& d) -> Task<Result<net::ConnPtr>> {
    const size_t hop = r.hops.size();
    r.hops.push_back({d.Host(), {}, hop < r.segments.size() ? r.segments[hop] : std::string()});
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    runtime::Spawn(ex, Peer(r, hop, b, false), "fuzz http peer");
    co_return a;
  });
  static const auto trust = std::make_shared<component::ca::TrustStore>();
  Client client(dialer, std::make_shared<Settings>(), trust);
  std::optional<Result<Response>> out;
  runtime::Spawn(
      io.get_executor(),
      [&]() -> Task<void> {
        std::vector<Option> opts;
        opts.push_back(WithBodyLimit(kLimit));
        out = co_await client.Request(context::Background(), "http://user:pass@" + kFirstHost + "/a?b",
                                      "GET", {}, std::nullopt, opts);
      });
  io.run();
  if (!out) std::abort();  // the request never ended
  if (r.hops.size() > 1 + static_cast<size_t>(hd::kMaxRedirects)) std::abort();
  for (size_t i = 0; i < r.hops.size(); ++i) {
    const Hop& h = r.hops[i];
    const bool carried = i > 0 && r.hops[i - 1].segment.find('@') != std::string::npos;
    if (h.request.find(kCredentials) != std::string::npos && !SameSite(h.host) && !carried) {
      std::abort();
    }
  }
  if (*out) CheckResponse(**out);
}

void Http2(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System());
  Run r;
  r.hops.push_back({kFirstHost, {}, std::string(reinterpret_cast<const char*>(data), size)});
  runtime::Spawn(io.get_executor(), Peer(r, 0, b, true), "fuzz h2 peer");
  hd::Target t;
  t.scheme = "https";
  t.host = kFirstHost;
  t.port = "443";
  t.request_target = "/sub?x=1";
  t.authority = kFirstHost;
  t.text = "https://" + kFirstHost + "/sub?x=1";
  hd::Exchange ex;
  ex.method = "GET";
  ex.header["User-Agent"] = {"fuzz"};
  ex.body_limit = kLimit;
  std::optional<Result<Response>> out;
  runtime::Spawn(
      io.get_executor(),
      [&, a = a]() -> Task<void> {
        out = co_await hd::RoundTrip2(a, t, ex);
        (void)a->Close();
      });
  io.run();
  if (!out) std::abort();
  if (*out) CheckResponse(**out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    Http2(data + 1, size - 1);
  } else {
    Http1(data + 1, size - 1);
  }
  return 0;
}
