#include "helper/src/service/hub/server.h"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>

#include "common/runtime/runtime.h"
#include "helper/src/service/hub/caller.h"
#include "platform/pipe/helper_token.h"

namespace velora::helper {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

struct HelperServer::Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Touched on the socket's strand only.
  bool idle = true;      // waiting for the first byte of a request
  bool expired = false;  // the connection's deadline passed
};

HelperServer::HelperServer(HelperConfig config, std::shared_ptr<LogRing> ring)
    : config_(std::move(config)),
      ring_(std::move(ring)),
      slot_(config_.core, ring_),
      pool_(static_cast<size_t>(std::max(1, config_.blocking_threads))),
      acceptor_(boost::asio::make_strand(io_)) {
  api_.slot = &slot_;
  api_.ring = ring_.get();
}

HelperServer::~HelperServer() {
  shutdown();
  pool_.join();
}

Status HelperServer::bind() {
  auto fail = [](const boost::system::error_code& ec) {
    return orvane::Fail(
        Error::Wrap("error creating server listener: " + make_os_error(ec.value()).Text(),
                    make_os_error(ec.value())));
  };
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(config_.address, ec);
  if (ec) return fail(ec);
  tcp::endpoint ep(addr, config_.port);
  acceptor_.open(tcp::v4(), ec);
  if (ec) return fail(ec);
  // The cores that the helper starts must never receive the listener.
  ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  // Linux refuses to bind a port that still has connections in TIME_WAIT unless SO_REUSEADDR is
  // set; it never lets a second listener share the port either way, so a restarted helper binds
  // at once while a port that is really taken still fails.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return fail(ec);
  }
  acceptor_.listen(128, ec);
  if (ec) {
    acceptor_.close();
    return fail(ec);
  }
  port_ = acceptor_.local_endpoint().port();
  api_.expected_host = config_.address + ":" + std::to_string(port_);
  std::vector<uint32_t> users{0};
  for (uint32_t uid : config_.served_users) {
    if (uid != 0) users.push_back(uid);
  }
  if (auto st = tokens_.issue(config_.token_folder.value_or(platform::HelperTokenFolder(port_)),
                              users);
      !st) {
    acceptor_.close();
    return orvane::Fail(Error::Wrap("issue helper caller tokens: " + st.error().Text(), st.error()));
  }
  return orvane::Ok();
}

void HelperServer::start() {
  started_ = true;
  {
    std::lock_guard lock(mu_);
    accepting_ = true;
  }
  orvane::runtime::Spawn(acceptor_.get_executor(), accept(), "helper accept");
  int n = config_.io_threads > 0
              ? config_.io_threads
              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

asio::awaitable<void> HelperServer::accept() {
  for (;;) {
    tcp::socket socket(asio::make_strand(io_));
    auto [ec] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) adopt(std::move(socket));
    if (stopping_.load() || !acceptor_.is_open()) break;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      asio::steady_timer t(io_, std::chrono::seconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_.load()) break;
      continue;
    }
  }
  // Connections the kernel completed before the stop may already carry a request: they are taken
  // too, so that a begun request is answered (serve closes the others at once).
  boost::system::error_code ec;
  if (acceptor_.is_open()) {
    acceptor_.non_blocking(true, ec);
    for (;;) {
      tcp::socket socket(asio::make_strand(io_));
      acceptor_.accept(socket, ec);
      if (ec) break;
      adopt(std::move(socket));
    }
    acceptor_.close(ec);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

void HelperServer::adopt(tcp::socket socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  auto s = std::make_shared<Session>(std::move(socket));
  {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  }
  orvane::runtime::Spawn(s->socket.get_executor(), serve(s), "helper session");
}

asio::awaitable<void> HelperServer::serve(std::shared_ptr<Session> s) {
  auto& sock = s->socket;
  // The user is decided once, for the connection, while its client end is certainly open, and
  // before anything of it is read.
  std::optional<uint32_t> caller;
  {
    boost::system::error_code e1, e2;
    auto peer = sock.remote_endpoint(e1);
    auto local = sock.local_endpoint(e2);
    if (!e1 && !e2) caller = find_tcp_socket_owner(peer, local);
  }
  const auto& served = config_.served_users;
  const bool allowed =
      caller && (*caller == 0 || std::find(served.begin(), served.end(), *caller) != served.end());
  bool admitted = false;
  if (allowed) {
    std::lock_guard lock(mu_);
    int& open = per_user_[*caller];
    if (open < kMaxConnectionsPerUser) {
      ++open;
      admitted = true;
    }
  }
  if (!allowed) {
    // The small reply fits the empty send buffer: the write does not wait for the caller.
    Response res = foreign_caller_reply();
    res.keep_alive(false);
    co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
  } else if (admitted) {
    co_await converse(s, *caller);
    std::lock_guard lock(mu_);
    if (--per_user_[*caller] == 0) per_user_.erase(*caller);
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  finished(s.get());
}

asio::awaitable<void> HelperServer::converse(std::shared_ptr<Session> s, uint32_t caller) {
  auto& sock = s->socket;
  const auto& clock = config_.core.clock;
  auto timer = clock->NewTimer(sock.get_executor());
  // A deadline that passes cancels what the connection waits for, and the connection ends.
  auto arm = [&](orvane::clock::Duration limit) {
    timer->AsyncWait(clock->Now() + limit, [s](boost::system::error_code ec) {
      if (ec) return;
      s->expired = true;
      boost::system::error_code ignored;
      s->socket.cancel(ignored);
    });
  };
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (buf.size() == 0) {
      // Bytes already waiting in the socket mean a request has begun, and a begun request is
      // still answered during a shutdown; shutdown cancels the wait of an idle connection.
      auto begun = [&sock] {
        boost::system::error_code aec;
        return sock.available(aec) > 0 && !aec;
      };
      if (!begun()) {
        if (stopping_.load()) break;
        if (idle_.fetch_add(1) >= kMaxIdleConnections) {
          idle_.fetch_sub(1);
          break;
        }
        arm(first ? kFirstByteLimit : kIdleLimit);
        s->idle = true;
        auto [ec] =
            co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        s->idle = false;
        idle_.fetch_sub(1);
        if (s->expired) break;
        if (ec && !(ec == asio::error::operation_aborted && begun())) break;
      }
    }
    s->idle = false;
    arm(kRequestLimit);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    auto [hec, hn] =
        co_await http::async_read_header(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (hec || s->expired) break;
    // Whoever relays for the caller's user does not have the user's token: refused before the
    // body is read, and the connection ends.
    if (!tokens_.matches(caller, parser.get()[platform::kHelperTokenHeader])) {
      timer->Cancel();
      Response res = foreign_caller_reply();
      res.keep_alive(false);
      co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (!parser.is_done()) {
      auto [rec, n] =
          co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (rec || s->expired) break;
    }
    timer->Cancel();
    Request req = parser.release();
    // The routes may block (starting or stopping the core): they run on the pool.
    auto route = [](const Request* r, HelperApi* api, uint32_t who) -> asio::awaitable<Response> {
      co_return helper_routes(*r, *api, who);
    };
    auto routed = route(&req, &api_, caller);
    Response res = co_await orvane::runtime::AwaitOn(pool_.get_executor(), std::move(routed));
    res.keep_alive(req.keep_alive() && !stopping_.load());
    arm(kRequestLimit);
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    timer->Cancel();
    if (wec || s->expired || !res.keep_alive()) break;
  }
  timer->Cancel();
}

void HelperServer::finished(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.remove_if([s](const auto& p) { return p.get() == s; });
  cv_.notify_all();
}

void HelperServer::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  stopping_.store(true);
  if (started_) {
    // The accept loop closes the acceptor itself once it has taken what the kernel holds.
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
    });
    {
      std::lock_guard lock(mu_);
      for (auto& s : sessions_) {
        asio::post(s->socket.get_executor(), [s] {
          boost::system::error_code ignored;
          if (s->idle) s->socket.cancel(ignored);
        });
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return sessions_.empty() && !accepting_; });
  } else {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  tokens_.withdraw();
}

}  // namespace velora::helper
