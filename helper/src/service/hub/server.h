// The helper's HTTP server on the loopback address.
//
// Connections are served on an I/O runtime; the work of every request runs on a pool for blocking
// work so that hashing a core or waiting for its exit holds up no other request. A connection is
// only served when its client end belongs to a user the helper serves: root, and the users that
// its installation recorded. Every other user's requests are answered 403.
// Shutdown is graceful: accepting stops, idle connections close at once, and a connection that has
// begun a request finishes it and answers before it closes.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <list>
#include <thread>

#include "helper/src/service/hub/routes.h"

namespace velora::helper {

struct HelperConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 47890;  // 0 picks a free port (tests)
  CoreOptions core;
  // The users served beside root (who always is).
  std::vector<uint32_t> served_users;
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

  // Binds the listener; fails with "error creating server listener: " and the system error.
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
};

}  // namespace velora::helper
