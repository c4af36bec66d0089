// The helper's HTTP server on the loopback address.
//
// Connections are served on an I/O runtime; the work of every request runs on a pool for blocking
// work so that hashing a core or waiting for its exit holds up no other request. A connection is
// only served when its client end belongs to a user the helper serves: root, and the users that
// its installation recorded. That is decided when the connection is accepted, before anything is
// read: every other user's connection is answered 403 at once and closed. A request of a served
// user must also carry that user's token (caller_tokens.h), or it is answered 403 and its
// connection closed, so that a proxy of the user cannot relay someone else's requests.
// Nobody holds a connection for long: a new connection has kFirstByteLimit for the first byte of
// its request, a request kRequestLimit from its first byte for the rest of it, and a connection
// kIdleLimit between requests; at most kMaxIdleConnections wait for a request at a time and each
// user has at most kMaxConnectionsPerUser open connections (those beyond are closed at once).
// Shutdown is graceful: accepting stops, idle connections close at once, and a connection that has
// begun a request finishes it and answers before it closes.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <thread>

#include "helper/src/service/hub/caller_tokens.h"
#include "helper/src/service/hub/routes.h"

namespace velora::helper {

inline constexpr std::chrono::seconds kFirstByteLimit{5};
inline constexpr std::chrono::seconds kRequestLimit{10};
inline constexpr std::chrono::seconds kIdleLimit{15};
inline constexpr int kMaxIdleConnections = 32;
inline constexpr int kMaxConnectionsPerUser = 16;

struct HelperConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 47890;  // 0 picks a free port (tests)
  CoreOptions core;
  // The users served beside root (who always is).
  std::vector<uint32_t> served_users;
  // Where the callers' tokens are written; by default the folder of the bound port
  // (platform::HelperTokenFolder).
  std::optional<std::filesystem::path> token_folder;
  int io_threads = 0;  // 0: one per logical processor
  int blocking_threads = 8;
};

class HelperServer {
 public:
  explicit HelperServer(HelperConfig config,
                        std::shared_ptr<LogRing> ring = std::make_shared<LogRing>());
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Binds the listener (failing with "error creating server listener: " and the system error),
  // then issues the callers' tokens.
  Status bind();
  // Serves on the runtime's threads until Shutdown.
  void start();
  // Stops accepting, lets open requests finish, waits until every connection has closed. The
  // managed core is left alone (see StopCore). Idempotent.
  void shutdown();
  // The final stop of the managed core.
  void stop_core() { slot_.stop_on_shutdown(); }

  uint16_t port() const { return port_; }
  CoreSlot& slot() { return slot_; }
  LogRing& ring() { return *ring_; }

 private:
  struct Session;
  boost::asio::awaitable<void> accept();
  boost::asio::awaitable<void> serve(std::shared_ptr<Session> s);
  boost::asio::awaitable<void> converse(std::shared_ptr<Session> s, uint32_t caller);
  void finished(Session* s);
  void adopt(boost::asio::ip::tcp::socket socket);

  HelperConfig config_;
  std::shared_ptr<LogRing> ring_;
  CoreSlot slot_;
  HelperApi api_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool shut_down_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Session>> sessions_;
  bool accepting_ = false;
  std::map<uint32_t, int> per_user_;  // open connections of each served user
  std::atomic<int> idle_{0};          // connections waiting for a request
  CallerTokens tokens_;
};

}  // namespace velora::helper
