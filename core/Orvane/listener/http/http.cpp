#include "listener/http/http.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <limits>
#include <map>

#include "common/async/async.h"
#include "common/base64/base64.h"
#include "common/clock/clock.h"
#include "common/gofmt/gofmt.h"
#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"
#include "common/netip/hostport.h"
#include "common/strings/strings.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace orvane::listener::http {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace ca = component::ca;
namespace tls = component::tls;

namespace {

// Bytes read from a connection and not yet consumed by a parser.
class Reader {
 public:
  explicit Reader(net::ConnPtr c) : conn_(std::move(c)) {}
  std::span<const uint8_t> Avail() const { return {buf_.data() + r_, w_ - r_}; }
  void Consume(size_t n) {
    r_ += n;
    if (r_ == w_) r_ = w_ = 0;
  }
  // Reads more bytes behind what is buffered.
  Task<Status> More() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (w_ == buf_.size()) buf_.resize(buf_.size() * 2);
    auto n = co_await conn_->Read(std::span(buf_).subspan(w_));
    if (!n) co_return Fail(n.error());
    w_ += *n;
    co_return Ok();
  }
  // The connection with the unread bytes in front.
  net::ConnPtr Detach() {
    auto left = Avail();
    if (left.empty()) {
      // Nothing read ahead anywhere: the connection beneath the read buffer.
      if (auto* b = dynamic_cast<net::wrap::BufferedConn*>(conn_.get());
          b && b->Buffered() == 0 && b->Upstream()) {
        return b->Upstream();
      }
      return conn_;
    }
    return std::make_shared<net::wrap::CachedConn>(conn_,
                                                   std::vector<uint8_t>(left.begin(), left.end()));
  }
  const net::ConnPtr& conn() const { return conn_; }

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(8192);
  size_t r_ = 0, w_ = 0;
};

Task<Status> WriteText(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

template <class Parser>
void Limit(Parser& p) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Reads a message head into p.
template <class Parser>
Task<Status> ReadHeader(Reader& rd, Parser& p) {
  for (;;) {
    if (!rd.Avail().empty()) {
      boost::system::error_code ec;
      auto a = rd.Avail();
      size_t n = p.put(asio::buffer(a.data(), a.size()), ec);
      rd.Consume(n);
      if (p.is_header_done()) co_return Ok();
      if (ec && ec != bhttp::error::need_more) co_return Fail(Error::New(ec.message()));
    }
    if (auto s = co_await rd.More(); !s) co_return s;
  }
}

// How many interim (1xx) answers may come before the final one.
constexpr int kMaxInterimAnswers = 5;

// Reads the head of an answer into rp, passing over interim answers: a 101 is final, and with
// stop_at_continue so is a 100 Continue. A head left unfinished by an error stays in rp, so the
// read can go on later.
template <class Parser>
Task<Status> ReadAnswerHead(Reader& rd, std::optional<Parser>& rp, bool head_request,
                            bool stop_at_continue) {
  for (int interim = 0;;) {
    if (!rp) {
      rp.emplace();
      Limit(*rp);
      if (head_request) rp->skip(true);
    }
    if (auto s = co_await ReadHeader(rd, *rp); !s) co_return s;
    const unsigned code = rp->get().result_int();
    if (code < 100 || code >= 200 || code == 101) co_return Ok();
    if (code == 100 && stop_at_continue) co_return Ok();
    if (++interim > kMaxInterimAnswers) co_return Fail(Error::New("too many interim answers"));
    rp.reset();
  }
}

// Streams the body of p to sink piece by piece.
template <class Parser, class Sink>
Task<Status> CopyBody(Reader& rd, Parser& p, Sink sink) {
  std::vector<char> out(16384);
  bool need_read = rd.Avail().empty();
  while (!p.is_done()) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    if (need_read) {
      auto s = co_await rd.More();
      if (!s) {
        if (!Is(s.error(), net::ErrEOF())) co_return s;
        boost::system::error_code ec;
        p.put_eof(ec);
        if (ec) co_return Fail(socks5::ErrUnexpectedEOF());
        continue;
      }
    }
    boost::system::error_code ec;
    auto a = rd.Avail();
    size_t n = p.put(asio::buffer(a.data(), a.size()), ec);
    rd.Consume(n);
    need_read = false;
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    } else if (ec == bhttp::error::need_more) {
      ec = {};
      need_read = true;
    } else if (ec) {
      co_return Fail(Error::New(ec.message()));
    }
    if (rd.Avail().empty() && !p.is_done()) need_read = true;
    size_t got = out.size() - p.get().body().size;
    if (got > 0) {
      if (auto s = co_await sink(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), got));
          !s) {
        co_return s;
      }
    }
  }
  co_return Ok();
}

void AppendFields(std::string& out, const bhttp::fields& h) {
  for (const auto& f : h) {
    out.append(f.name_string());
    out += ": ";
    out.append(f.value());
    out += "\r\n";
  }
}

std::string StatusLine(unsigned version, unsigned code) {
  return gofmt::Sprintf("HTTP/%d.%d %03d %s\r\n", version / 10, version % 10, code,
                        std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code))));
}

// One of the listener's own answers: no body.
std::string OwnAnswer(unsigned version, unsigned code, const bhttp::fields& extra) {
  std::string out = StatusLine(version, code);
  AppendFields(out, extra);
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

std::string ChunkHead(size_t n) { return gofmt::Sprintf("%x\r\n", static_cast<uint64_t>(n)); }

struct AuthResult {
  std::optional<unsigned> answer;  // 407 or 403; none: accepted
  std::string user;
};

AuthResult Authenticate(const bhttp::fields& h, const component::auth::AuthenticatorPtr& auth,
                        const std::string& client) {
  std::string credential;
  if (auto it = h.find("Proxy-Authorization"); it != h.end()) {
    std::string_view v = it->value();
    if (v.size() >= 6 && strings::ToLower(v.substr(0, 6)) == "basic ") credential = std::string(v.substr(6));
  }
  if (credential.empty() && auth) return {407, ""};
  std::string user, pass;
  bool decoded = false;
  if (auto d = base64::Decode(base64::kStdEncoding, credential)) {
    if (auto colon = d->find(':'); colon != std::string::npos) {
      user = d->substr(0, colon);
      pass = d->substr(colon + 1);
      decoded = true;
    }
  }
  if (!auth || (decoded && auth->Verify(user, pass))) {
    log::Debugln("Auth success from %s -> %s", client, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", client);
  return {403, user};
}

// An idle connection of the internal client, with the bytes read beyond its last response.
struct Upstream {
  net::ConnPtr conn;
  std::unique_ptr<Reader> rd;
};

// Per client connection.
struct ConnState {
  std::shared_ptr<net::wrap::BufferedConn> client;
  std::unique_ptr<Reader> rd;
  constant::TunnelPtr tunnel;
  ca::TrustStorePtr trust;
  Additions adds;  // the last slot holds the user
  async::Mutex read_mu;
  std::map<std::string, Upstream> idle;
  net::ConnPtr in_flight;  // the upstream of the request being forwarded
  bool canceled = false;
  clock::ClockPtr clock;  // the listener's: the pipes' and the TLS handshake's deadlines

  void CloseIdle() {
    for (auto& [k, u] : idle) (void)u.conn->Close();
    idle.clear();
  }

  // A stream into the tunnel towards hostport, as the internal client's dial.
  Result<net::ConnPtr> Dial(const std::string& hostport) {
    auto target = netip::SocksAddr::Parse(hostport);
    if (target.Empty()) return Fail(socks5::SocksError(socks5::kErrAddressNotSupported));
    auto [mine, theirs] = net::Pipe(client->GetExecutor(), clock);
    auto m = inbound::NewHTTP(target, *client, adds);
    runtime::Spawn(
        client->GetExecutor(),
        [t = tunnel, c = theirs, m]() mutable -> Task<void> {
          co_await t->HandleTCPConn(std::move(c), std::move(m));
        },
        "http dial");
    return mine;
  }
};

// How long the internal client's TLS handshake may take.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// How long the internal client waits for a 100 Continue before it sends the body anyway.
constexpr auto kExpectContinueTimeout = std::chrono::seconds(1);

// TLS over a dialled upstream, the server name being the target host.
Task<Result<net::ConnPtr>> Secure(net::ConnPtr conn, const std::string& host,
                                  const clock::ClockPtr& clock, ca::TrustStorePtr trust) {
  ca::Option opt;
  opt.trust = std::move(trust);
  opt.TLSConfig = std::make_shared<ca::ClientConfig>();
  opt.TLSConfig->clock = clock;
  auto cfg = ca::GetTLSConfig(opt);
  if (!cfg) co_return Fail(cfg.error());
  (*cfg)->server_name = host;
  auto t = tls::Conn::Client(conn, *cfg);
  const auto until = clock->Now() + kTLSHandshakeTimeout;
  (void)conn->SetReadDeadline(until);
  (void)conn->SetWriteDeadline(until);
  auto hs = co_await t->Handshake();
  (void)conn->SetReadDeadline({});
  (void)conn->SetWriteDeadline({});
  if (!hs) co_return Fail(hs.error());
  co_return net::ConnPtr(t);
}

// Peeks one byte of the client connection in the background: when the client goes away while a
// request is forwarded, the request is aborted.
Task<void> BackgroundRead(std::shared_ptr<ConnState> st) {
  auto g = co_await st->read_mu.Lock();
  if (!g) co_return;
  if (st->rd->Avail().empty()) {
    if (auto s = co_await st->rd->More(); !s) {
      st->canceled = true;
      if (st->in_flight) (void)st->in_flight->Close();
    }
  }
}

// The path and query of a request target ("/" when it has no path).
std::string OriginForm(std::string_view target) {
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return std::string(target);
  std::string out = std::string(u->encoded_path());
  if (out.empty()) out = "/";
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  return out;
}

void RemoveByName(bhttp::fields& h, std::string_view name) {
  while (h.find(name) != h.end()) h.erase(name);
}

Task<void> HandleUpgrade(std::shared_ptr<ConnState> st,
                         bhttp::request_parser<bhttp::buffer_body>& p, std::string host) {
  auto client = st->client;
  auto& req = p.get();
  RemoveProxyHeaders(req.base());
  host = RemoveExtraHTTPHostPort(host);
  std::string target = host;
  if (!netip::SplitHostPort(target)) target = netip::JoinHostPort(host, "80");
  auto conn = st->Dial(target);
  if (!conn) {
    (void)client->Close();
    co_return;
  }
  auto up = *conn;
  Reader urd(up);
  std::string head = std::string(req.method_string()) + " ";
  head += OriginForm(req.target()) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  RemoveByName(req.base(), "Host");
  AppendFields(head, req.base());
  head += "\r\n";
  bhttp::response_parser<bhttp::buffer_body> rp;
  Limit(rp);
  bool ok = static_cast<bool>(co_await WriteText(*up, head));
  if (ok) ok = static_cast<bool>(co_await ReadHeader(urd, rp));
  if (ok) {
    auto& res = rp.get();
    RemoveProxyHeaders(res.base());
    std::string out = StatusLine(res.version(), res.result_int());
    AppendFields(out, res.base());
    out += "\r\n";
    ok = static_cast<bool>(co_await WriteText(*client, out));
    if (ok && res.result_int() == 101) {
      co_await net::wrap::Relay(urd.Detach(), st->rd->Detach(), st->clock);
      co_return;
    }
    if (ok && !rp.is_done()) {
      (void)co_await CopyBody(urd, rp, [&](std::span<const uint8_t> b) -> Task<Status> {
        auto w = co_await client->Write(b);
        if (!w) co_return Fail(w.error());
        co_return Ok();
      });
    }
  }
  (void)up->Close();
  (void)client->Close();
}

struct Forwarded {
  bool ok = false;     // the answer was written whole
  bool close = false;  // the connection must close after it
};

// Sends one request through the internal client and streams the answer back.
Task<Forwarded> Forward(std::shared_ptr<ConnState> st, bhttp::request_parser<bhttp::buffer_body>& p,
                        const boost::urls::url_view& url, const std::string& host, bool keep_alive,
                        unsigned version) {
  auto& req = p.get();
  auto client = st->client;
  auto answer = [&](unsigned code) -> Task<Forwarded> {
    bhttp::fields extra;
    const bool close = !keep_alive;
    if (!close) {
      extra.set("Proxy-Connection", "keep-alive");
      extra.set("Connection", "keep-alive");
      extra.set("Keep-Alive", "timeout=4");
    }
    Forwarded f;
    f.ok = static_cast<bool>(co_await WriteText(*client, OwnAnswer(version, code, extra)));
    f.close = close;
    co_return f;
  };

  std::string port = std::string(url.port());
  std::string scheme = strings::ToLower(url.scheme());
  const bool secure = scheme == "https";
  if (scheme != "http" && !secure) {
    auto f = co_await answer(502);
    if (!p.is_done()) f.close = true;
    co_return f;
  }
  std::string dial_host = std::string(url.host_address());
  if (url.host_type() == boost::urls::host_type::ipv6) {
    dial_host = dial_host.substr(dial_host.front() == '[' ? 1 : 0);
    if (!dial_host.empty() && dial_host.back() == ']') dial_host.pop_back();
  }
  const std::string hostport =
      netip::JoinHostPort(dial_host, port.empty() ? (secure ? "443" : "80") : port);
  // Idle upstreams are kept by scheme too: a plain one never serves an https request.
  const std::string idle_key = scheme + "://" + hostport;

  Upstream up;
  if (auto it = st->idle.find(idle_key); it != st->idle.end()) {
    up = std::move(it->second);
    st->idle.erase(it);
  } else {
    auto d = st->Dial(hostport);
    if (!d) co_return co_await answer(502);
    up.conn = *d;
    if (secure) {
      // The client speaks TLS itself to an https target, checking the certificate against the
      // engine's trusted roots for the target's name.
      auto t = co_await Secure(up.conn, dial_host, st->clock, st->trust);
      if (!t) {
        (void)up.conn->Close();
        log::Debugln("[HTTP] TLS to %s failed: %s", hostport, t.error().Text());
        co_return co_await answer(502);
      }
      up.conn = *t;
    }
    up.rd = std::make_unique<Reader>(up.conn);
  }
  st->in_flight = up.conn;

  // The request in origin form.
  std::string origin = std::string(url.encoded_path());
  if (origin.empty()) origin = "/";
  if (url.has_query()) origin += "?" + std::string(url.encoded_query());
  std::string head =
      std::string(req.method_string()) + " " + origin + " HTTP/1.1\r\nHost: " + host + "\r\n";
  const bool chunked_in = p.chunked();
  RemoveByName(req.base(), "Host");
  AppendFields(head, req.base());
  if (chunked_in) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  bool sent = static_cast<bool>(co_await WriteText(*up.conn, head));
  const bool has_body =
      chunked_in || (req.has_content_length() && p.content_length() && *p.content_length() > 0);
  const bool head_request = req.method() == bhttp::verb::head;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> rp;
  // A client that expects a 100 Continue sends its body only once it has one. The upstream gets
  // the expectation too: its 100 Continue, or a second of silence, lets the body go, and the
  // client hears the 100 Continue from us then. A final answer first means the body is never
  // sent; that answer is forwarded and both connections close after it.
  bool body_refused = false;
  if (sent && has_body && version >= 11) {
    auto e = req.find(bhttp::field::expect);
    if (e != req.end() && strings::ToLower(strings::Trim(e->value(), " \t")) == "100-continue") {
      (void)up.conn->SetReadDeadline(st->clock->Now() + kExpectContinueTimeout);
      auto h = co_await ReadAnswerHead(*up.rd, rp, head_request, true);
      (void)up.conn->SetReadDeadline({});
      if (!h && !Is(h.error(), net::ErrDeadlineExceeded())) sent = false;
      if (h && rp->get().result_int() != 100) {
        body_refused = true;
      } else if (sent) {
        if (h) rp.reset();
        sent = static_cast<bool>(co_await WriteText(*client, "HTTP/1.1 100 Continue\r\n\r\n"));
        if (!sent) {
          (void)up.conn->Close();
          st->in_flight = nullptr;
          co_return Forwarded{false, true};
        }
      }
    }
  }
  if (sent && has_body && !body_refused) {
    auto s = co_await CopyBody(*st->rd, p, [&](std::span<const uint8_t> b) -> Task<Status> {
      if (chunked_in) {
        if (auto w = co_await WriteText(*up.conn, ChunkHead(b.size())); !w) co_return w;
      }
      auto w = co_await up.conn->Write(b);
      if (!w) co_return Fail(w.error());
      if (chunked_in) co_return co_await WriteText(*up.conn, "\r\n");
      co_return Ok();
    });
    if (!s) {
      // The client's body broke off: nothing more can be read from it.
      (void)up.conn->Close();
      st->in_flight = nullptr;
      co_return Forwarded{false, true};
    }
    if (chunked_in) sent = static_cast<bool>(co_await WriteText(*up.conn, "0\r\n\r\n"));
  }
  runtime::Spawn(client->GetExecutor(), BackgroundRead(st), "http background read");

  if (!sent || (!body_refused && !(co_await ReadAnswerHead(*up.rd, rp, head_request, false))) ||
      st->canceled) {
    (void)up.conn->Close();
    st->in_flight = nullptr;
    if (st->canceled) co_return Forwarded{false, true};
    co_return co_await answer(502);
  }
  auto& res = rp->get();
  const bool upstream_keep = rp->keep_alive();
  const bool until_eof = rp->need_eof();
  const bool chunked_out = rp->chunked();
  const auto length = rp->content_length();
  RemoveHopByHopHeaders(res.base());

  bool close;
  if (!keep_alive) {
    close = true;
  } else if (length && *length > 0) {
    close = false;
  } else {
    close = !upstream_keep || until_eof;
  }
  const bool chunk_to_client = chunked_out && version >= 11;
  if (chunked_out && !chunk_to_client) close = true;
  // The client's unsent body would otherwise be read as its next request.
  if (body_refused) close = true;
  if (!close) {
    res.set("Proxy-Connection", "keep-alive");
    res.set("Connection", "keep-alive");
    res.set("Keep-Alive", "timeout=4");
  } else if (version >= 11) {
    res.set("Connection", "close");
  }
  std::string out = StatusLine(res.version(), res.result_int());
  AppendFields(out, res.base());
  if (chunk_to_client) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  bool ok = static_cast<bool>(co_await WriteText(*client, out));
  if (ok && !rp->is_done()) {
    auto s = co_await CopyBody(*up.rd, *rp, [&](std::span<const uint8_t> b) -> Task<Status> {
      if (chunk_to_client) {
        if (auto w = co_await WriteText(*client, ChunkHead(b.size())); !w) co_return w;
      }
      auto w = co_await client->Write(b);
      if (!w) co_return Fail(w.error());
      if (chunk_to_client) co_return co_await WriteText(*client, "\r\n");
      co_return Ok();
    });
    ok = static_cast<bool>(s);
    if (ok && chunk_to_client) ok = static_cast<bool>(co_await WriteText(*client, "0\r\n\r\n"));
  }
  st->in_flight = nullptr;
  if (ok && upstream_keep && !until_eof && rp->is_done() && !st->canceled && !body_refused) {
    st->idle[idle_key] = std::move(up);
  } else {
    (void)up.conn->Close();
  }
  co_return Forwarded{ok, close};
}

}  // namespace

void RemoveProxyHeaders(bhttp::fields& h) {
  RemoveByName(h, "Proxy-Connection");
  RemoveByName(h, "Proxy-Authenticate");
  RemoveByName(h, "Proxy-Authorization");
}

void RemoveHopByHopHeaders(bhttp::fields& h) {
  RemoveProxyHeaders(h);
  for (auto name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade"}) RemoveByName(h, name);
  std::string connection;
  if (auto it = h.find("Connection"); it != h.end()) connection = std::string(it->value());
  RemoveByName(h, "Connection");
  size_t start = 0;
  while (start <= connection.size()) {
    size_t comma = connection.find(',', start);
    if (comma == std::string::npos) comma = connection.size();
    auto token = std::string(strings::Trim(std::string_view(connection).substr(start, comma - start), " \t"));
    if (!token.empty()) RemoveByName(h, token);
    start = comma + 1;
  }
}

bool IsUpgradeRequest(const bhttp::fields& h) {
  auto range = h.equal_range("Connection");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      if (strings::ToLower(strings::Trim(v.substr(start, comma - start), " \t")) == "upgrade") return true;
      start = comma + 1;
    }
  }
  return false;
}

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->port != "80") return std::string(host);
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      const Additions& additions, clock::ClockPtr clock,
                      ca::TrustStorePtr trust) {
  auto st = std::make_shared<ConnState>();
  st->clock = std::move(clock);
  st->trust = std::move(trust);
  st->client = net::wrap::BufferedConn::New(std::move(conn));
  st->rd = std::make_unique<Reader>(st->client);
  st->tunnel = std::move(tunnel);
  st->adds = additions;
  st->adds.push_back(inbound::Placeholder());
  const auto auth = store->Authenticator();
  bool trusted = !auth;
  std::string verified_user, last_user;
  const auto ra = st->client->RemoteAddr();
  const std::string client_text = ra ? ra->String() : std::string();

  bool deadline_lifted = false;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> p;
    Limit(p);
    {
      auto g = co_await st->read_mu.Lock();
      if (!g) break;
      if (!co_await ReadHeader(*st->rd, p)) break;
    }
    auto& req = p.get();
    const unsigned version = req.version();
    bool keep_alive = false;
    if (auto it = req.find("Proxy-Connection"); it != req.end()) {
      keep_alive = strings::ToLower(strings::Trim(it->value(), " \t")) == "keep-alive";
    }
    auto a = Authenticate(req.base(), auth, client_text);
    std::string user;
    if (!a.answer) {
      trusted = true;
      verified_user = a.user;
      user = a.user;
    } else if (trusted) {
      user = verified_user;
    }
    st->adds.back() = inbound::WithInUser(user);
    // The listener's handshake deadline holds until a head is let through: a client that never
    // gets past the authentication is closed with it. Later requests on a kept-alive connection
    // come when the client has them.
    if (trusted && !deadline_lifted) {
      (void)st->client->SetReadDeadline({});
      deadline_lifted = true;
    }

    if (!trusted) {
      bhttp::fields extra;
      if (*a.answer == 407) extra.set("Proxy-Authenticate", "Basic");
      // Whatever body the request carries is skipped so that a retry can follow.
      if (!p.is_done()) {
        auto s = co_await CopyBody(
            *st->rd, p, [](std::span<const uint8_t>) -> Task<Status> { co_return Ok(); });
        if (!s) break;
      }
      if (keep_alive) {
        extra.set("Proxy-Connection", "keep-alive");
        extra.set("Connection", "keep-alive");
        extra.set("Keep-Alive", "timeout=4");
      }
      if (!co_await WriteText(*st->client, OwnAnswer(version, *a.answer, extra))) break;
      if (!keep_alive) break;
      continue;
    }

    if (req.method_string() == "CONNECT") {
      auto line = gofmt::Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", version / 10, version % 10, 200,
                                 "Connection established");
      if (!co_await WriteText(*st->client, line)) break;
      std::string target = std::string(req.target());
      auto m = inbound::NewHTTPS(target, *st->client, st->adds);
      auto c = st->rd->Detach();
      st->CloseIdle();
      // The tunnel owns the connection from here; the read buffer is not needed any more.
      st->rd.reset();
      st->client.reset();
      co_await st->tunnel->HandleTCPConn(std::move(c), std::move(m));
      co_return;
    }

    std::string target_text = std::string(req.target());
    auto parsed = boost::urls::parse_uri_reference(target_text);
    std::string host;
    if (parsed && parsed->has_authority()) host = std::string(parsed->encoded_host_and_port());
    if (auto it = req.find("Host"); it != req.end()) host = std::string(it->value());

    if (IsUpgradeRequest(req.base())) {
      st->CloseIdle();
      co_await HandleUpgrade(st, p, host);
      co_return;
    }
    if (user != last_user) {
      st->CloseIdle();
      last_user = user;
    }
    RemoveHopByHopHeaders(req.base());
    host = RemoveExtraHTTPHostPort(host);

    boost::urls::url url;
    bool bad = !parsed || parsed->scheme().empty() || host.empty();
    if (!bad) {
      url = *parsed;
      try {
        url.set_encoded_authority(host);
        bad = url.encoded_host().empty();
      } catch (const std::exception&) {
        bad = true;
      }
    }
    if (bad) {
      if (!p.is_done()) {
        auto s = co_await CopyBody(
            *st->rd, p, [](std::span<const uint8_t>) -> Task<Status> { co_return Ok(); });
        if (!s) break;
      }
      bhttp::fields extra;
      if (keep_alive) {
        extra.set("Proxy-Connection", "keep-alive");
        extra.set("Connection", "keep-alive");
        extra.set("Keep-Alive", "timeout=4");
      }
      if (!co_await WriteText(*st->client, OwnAnswer(version, 400, extra))) break;
      if (!keep_alive) break;
      continue;
    }
    auto f = co_await Forward(st, p, url, host, keep_alive, version);
    if (!f.ok || f.close || st->canceled) break;
  }
  st->CloseIdle();
  (void)st->client->Close();
}

Result<stream::ListenerPtr> New(const Env& env, const adapter::inbound::ListenConfig& lc,
                                const AuthServer& cfg, constant::TunnelPtr tunnel,
                                Additions additions) {
  // Its https targets are checked against the engine's trust pool: a listener without it would
  // refuse every one of them.
  if (!env.trust) return Fail(Error::New("http listener: no trust pool given"));
  auto handler = [clock = env.clock, trust = env.trust](net::ConnPtr c, constant::TunnelPtr t,
                                                        auth::AuthStorePtr store,
                                                        const Additions& adds) {
    return HandleConn(std::move(c), std::move(t), std::move(store), adds, clock, trust);
  };
  return stream::Listener::New(env, lc, cfg, std::move(tunnel), std::move(additions),
                               kDefaultInName, std::move(handler));
}

}  // namespace orvane::listener::http
