#include "transport/trusttunnel/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "common/base64/base64.h"
#include "common/runtime/runtime.h"
#include "constant/version.h"

namespace orvane::transport::trusttunnel {

namespace {

// The request body: what the channel writes.
class RequestSink final : public Sink {
 public:
  explicit RequestSink(h2::StreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    if (head.empty()) co_return co_await s_->Write(body);
    co_return co_await s_->Write(head, body);
  }
  Task<Status> CloseWrite() override {
    s_->CloseWrite();
    co_return Ok();
  }
  void Close() override { s_->Reset(); }

 private:
  h2::StreamPtr s_;
};

// The response body.
class ResponseSource final : public Source {
 public:
  explicit ResponseSource(h2::StreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return s_->Read(b); }
  void Close() override { s_->Reset(); }

 private:
  h2::StreamPtr s_;
};

// Waits for the answer head (at most kResponseHeadTimeout, after which the stream is cancelled)
// and sets the channel up with its outcome.
Task<void> Exchange(h2::StreamPtr stream, std::weak_ptr<Channel> weak, clock::ClockPtr clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto timer = clock->NewTimer(ex);
  timer->AsyncWait(clock->Now() + kResponseHeadTimeout, [stream](boost::system::error_code ec) {
    if (!ec) stream->Reset();
  });
  auto r = co_await stream->AwaitResponse();
  timer->Cancel();
  auto ch = weak.lock();
  if (!ch) {
    stream->Reset();
    co_return;
  }
  if (!r) {
    stream->Reset();
    ch->Setup(nullptr, r.error());
  } else if (r->status != 200) {
    stream->Reset();
    ch->Setup(nullptr, Errorf("unexpected status code: %d", r->status));
  } else {
    ch->Setup(std::make_shared<ResponseSource>(stream), Error());
  }
}

}  // namespace

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + base64::Encode(base64::kStdEncoding, plain);
}

std::string StreamUserAgent() {
  return "windows " + std::string(constant::kName) + "/" + std::string(constant::kVersion);
}

Client::Client(ClientOptions opt) : opt_(std::move(opt)), auth_(BasicAuth(opt_.username, opt_.password)) {
  if (!opt_.session.clock) opt_.session.clock = opt_.clock;
}

Task<Result<h2::ClientSessionPtr>> Client::Session() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (session_ && session_->Usable()) co_return session_;
  }
  // One dial at a time: exchanges that start together share the connection it makes.
  auto guard = co_await dial_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (session_ && session_->Usable()) co_return session_;
  }
  auto conn = co_await opt_.dial();
  if (!conn) co_return Fail(conn.error());
  // The session lives on its connection's executor and starts there.
  net::ConnPtr c = *conn;
  h2::SessionOptions so = opt_.session;
  auto start = [c, so]() -> Task<Result<h2::ClientSessionPtr>> {
    co_return h2::ClientSession::Start(c, so);
  };
  auto s = co_await boost::asio::co_spawn(c->GetExecutor(), std::move(start), boost::asio::use_awaitable);
  if (!s) {
    (void)(*conn)->Close();
    co_return Fail(s.error());
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    (*s)->Close();
    co_return Fail(net::ErrClosedPipe());
  }
  session_ = *s;
  co_return session_;
}

Task<Result<ChannelPtr>> Client::RoundTrip(const std::string& authority, const std::string& agent) {
  auto self = shared_from_this();
  auto session = co_await Session();
  if (!session) co_return Fail(session.error());
  h2::Headers req = {{":method", "CONNECT"},
                     {":authority", authority},
                     {"user-agent", agent},
                     {"proxy-authorization", auth_}};
  auto stream = co_await (*session)->OpenAsync(std::move(req), true);
  if (!stream) co_return Fail(stream.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, opt_.clock, std::make_shared<RequestSink>(*stream));
  const auto& conn = (*session)->Conn();
  if (conn) ch->SetAddrs(conn->LocalAddr(), conn->RemoteAddr());
  count_->fetch_add(1);
  std::weak_ptr<std::atomic<int64_t>> count = count_;
  ch->SetCloseFn([count] {
    if (auto c = count.lock()) c->fetch_sub(1);
  });
  std::weak_ptr<Channel> weak = ch;
  runtime::Spawn((*session)->GetExecutor(), Exchange(*stream, weak, opt_.clock), "trusttunnel exchange");
  co_return ch;
}

Task<Result<std::shared_ptr<StreamConn>>> Client::Dial(const std::string& target) {
  auto ch = co_await RoundTrip(target, StreamUserAgent());
  if (!ch) co_return Fail(ch.error());
  co_return std::make_shared<StreamConn>(*ch);
}

Task<Result<std::shared_ptr<PacketConn>>> Client::ListenPacket() {
  auto ch = co_await RoundTrip(std::string(kUDPHost), "windows _udp2");
  if (!ch) co_return Fail(ch.error());
  co_return std::make_shared<PacketConn>(*ch, PacketConn::Side::kClient);
}

Task<Status> Client::HealthCheck() {
  auto self = shared_from_this();
  auto session = co_await Session();
  if (!session) co_return Fail(session.error());
  h2::Headers req = {{":method", "CONNECT"},
                     {":authority", std::string(kCheckHost)},
                     {"user-agent", "windows"},
                     {"proxy-authorization", auth_}};
  auto stream = co_await (*session)->OpenAsync(std::move(req), false);
  if (!stream) co_return Fail(stream.error());
  auto r = co_await (*stream)->AwaitResponse();
  (*stream)->Reset();
  if (!r) co_return Fail(r.error());
  if (r->status != 200) co_return Fail(Errorf("unexpected status code: %d", r->status));
  co_return Ok();
}

void Client::Close() {
  h2::ClientSessionPtr s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(session_);
  }
  if (s) s->Close();
}

PoolClient::PoolClient(ClientOptions opt)
    : max_connections_(opt.max_connections),
      min_streams_(opt.min_streams),
      max_streams_(opt.max_streams),
      opt_(std::move(opt)) {
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  }
  clients_.push_back(std::make_shared<Client>(opt_));
}

ClientPtr PoolClient::GetClient() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  int64_t best_count = 0;
  for (const auto& c : clients_) {
    const int64_t n = c->Count();
    if (!best || n < best_count) {
      best = c;
      best_count = n;
    }
  }
  bool take = false;
  if (best) {
    if (best_count == 0) {
      take = true;
    } else if (max_connections_ >= 1) {
      take = int64_t(clients_.size()) >= max_connections_ || best_count < min_streams_;
    } else {
      take = max_streams_ > 0 && best_count < max_streams_;
    }
  }
  if (take) return best;
  clients_.push_back(std::make_shared<Client>(opt_));
  return clients_.back();
}

size_t PoolClient::Size() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

Task<Result<std::shared_ptr<StreamConn>>> PoolClient::Dial(const std::string& target) {
  co_return co_await GetClient()->Dial(target);
}

Task<Result<std::shared_ptr<PacketConn>>> PoolClient::ListenPacket() {
  co_return co_await GetClient()->ListenPacket();
}

void PoolClient::Close() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(clients_);
  }
  for (const auto& c : all) c->Close();
}

}  // namespace orvane::transport::trusttunnel
