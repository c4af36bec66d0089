#include "transport/h2/h2.h"

#include <random>

#include "common/net/wrap/handshake.h"
#include "component/http/http.h"

namespace orvane::transport::h2 {

namespace {

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

const Error& ErrHostsEmpty() {
  static const Error e = Error::New("hosts is empty");
  return e;
}

Task<Result<net::ConnPtr>> StreamH2Conn(const context::Context& ctx, net::ConnPtr conn, H2Config cfg,
                                        SessionOptions opt) {
  // The context bounds the setup: once it ends, the connection is closed and its error returned.
  auto finish = net::wrap::SetupContextForConn(ctx, conn);
  auto s = ClientSession::Start(conn, std::move(opt));
  Error err = s ? Error() : s.error();
  finish(&err);
  if (err) {
    if (s) (*s)->Close(err);
    co_return Fail(err);
  }
  co_return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(*s), std::move(cfg)));
}

H2Conn::~H2Conn() {
  // The session is this stream's alone: it ends with it.
  if (stream_) stream_->Reset();
  session_->Close();
}

Status H2Conn::Establish() {
  if (cfg_.hosts.empty()) return Fail(ErrHostsEmpty());
  const std::string& host = cfg_.hosts[RandomIndex(cfg_.hosts.size())];
  Headers req = {{":method", "PUT"},
                 {":scheme", "https"},
                 {":authority", host},
                 {":path", cfg_.path.empty() ? "/" : cfg_.path},
                 {"accept-encoding", "identity"}};
  auto st = session_->Open(req, true);
  if (!st) return Fail(st.error());
  stream_ = std::move(*st);
  have_response_ = false;
  return Ok();
}

Task<Result<size_t>> H2Conn::Write(std::span<const uint8_t> b) {
  if (!stream_) {
    Status e = Establish();
    if (!e) co_return Fail(e.error());
  }
  co_return co_await stream_->Write(b);
}

Task<Result<size_t>> H2Conn::Read(std::span<uint8_t> b) {
  if (!stream_) {
    Status e = Establish();
    if (!e) co_return Fail(e.error());
  }
  // The request's bytes went out with the writes; the first read waits for the response head.
  // (A response cannot ask to close the connection: HTTP/2 refuses connection-specific header
  // fields as malformed, so its body is the stream for as long as it lasts.)
  if (!have_response_) {
    auto r = co_await stream_->AwaitResponse();
    if (!r) co_return Fail(r.error());
    have_response_ = true;
  }
  co_return co_await stream_->Read(b);
}

Task<Status> H2Conn::CloseWrite() {
  if (!stream_) {
    Status e = Establish();
    if (!e) co_return Fail(e.error());
  }
  stream_->CloseWrite();
  co_return Ok();
}

Status H2Conn::Close() {
  if (stream_) stream_->CloseWrite();
  session_->Close();
  return next_layer().Close();
}

// HTTP/1.1 obfuscation

std::string ObfsRequest(const HTTPConfig& cfg, std::span<const uint8_t> body,
                        const std::function<size_t(size_t)>& pick) {
  std::string path = cfg.path.empty() ? "/" : cfg.path[pick(cfg.path.size())];
  std::string host = cfg.host;
  if (auto it = cfg.headers.find("Host"); it != cfg.headers.end() && !it->second.empty()) {
    host = it->second[pick(it->second.size())];
  }
  std::map<std::string, std::string> fields;  // canonical name -> the picked value, sorted
  for (const auto& [name, values] : cfg.headers) {
    if (values.empty()) continue;
    fields[component::http::CanonicalHeaderKey(name)] = values[pick(values.size())];
  }
  fields.erase("Host");
  std::string out = (cfg.method.empty() ? std::string("GET") : cfg.method) + " " + path +
                    " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (auto ua = fields.find("User-Agent"); ua != fields.end()) {
    out += "User-Agent: " + ua->second + "\r\n";
    fields.erase(ua);
  } else {
    out += "User-Agent: " + std::string(kObfsUserAgent) + "\r\n";
  }
  fields.erase("Content-Length");
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body.begin(), body.end());
  return out;
}

Status ResponseHeadReader::EndLine() {
  if (state_ == State::kStatus) {
    state_ = State::kHeader;
    line_.clear();
    return Ok();
  }
  if (line_.empty()) {
    state_ = State::kDone;
    return Ok();
  }
  bool continuation = line_[0] == ' ' || line_[0] == '\t';
  if (continuation && first_header_) {
    return Fail(Errorf("malformed MIME header initial line: %s", line_));
  }
  if (!continuation && line_.find(':') == std::string::npos) {
    return Fail(Errorf("malformed MIME header line: %s", line_));
  }
  first_header_ = false;
  line_.clear();
  return Ok();
}

Status ResponseHeadReader::Feed(uint8_t c) {
  if (state_ == State::kDone) return Ok();
  if (++size_ > kMaxResponseHead) return Fail(Error::New("http: response head too large"));
  if (c == '\n') {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return EndLine();
  }
  line_.push_back(static_cast<char>(c));
  return Ok();
}

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

Task<Result<size_t>> HTTPConn::Write(std::span<const uint8_t> b) {
  if (written_) co_return co_await conn_->Write(b);
  std::string req = ObfsRequest(cfg_, b, RandomIndex);
  auto w = co_await conn_->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return Fail(w.error());
  written_ = true;
  co_return b.size();
}

Task<Result<size_t>> HTTPConn::Read(std::span<uint8_t> b) {
  if (!reader_) {
    auto r = std::make_shared<net::wrap::BufferedConn>(conn_);
    ResponseHeadReader head;
    while (!head.Done()) {
      auto c = co_await r->ReadByte();
      if (!c) co_return Fail(c.error());
      Status s = head.Feed(*c);
      if (!s) co_return Fail(s.error());
    }
    reader_ = std::move(r);
  }
  co_return co_await reader_->Read(b);
}

}  // namespace orvane::transport::h2
