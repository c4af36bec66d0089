// The server side of XHTTP: an HTTP handler that recognises the requests of all three client
// modes, joins the upload and download requests of one session, puts uploaded packets back in
// order and hands every proxy connection to the inbound's connection handler.
//
// How an inbound uses it:
//   auto h = xhttp::NewServerHandler(cfg, [](net::ConnPtr c) { ... }, fallback_or_null, opts);
//   // on every accepted (TLS) connection:
//   runtime::Spawn(ex, xhttp::ServeConn(conn, (*h)->AsHandler(), {ctx}));
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "common/async/wait_list.h"
#include "common/clock/clock.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::xhttp {

struct Packet {
  uint64_t Seq = 0;
  std::string Payload;
  BodyPtr Reader;
};

class UploadQueue;

// Limits shared by all sessions of one handler.
struct ServerLimits {
  // Sessions alive at once; a request that would create one more is refused.
  size_t max_sessions = 4096;
  // Packet bytes held for reordering across all sessions.
  size_t max_buffered_bytes = 256u << 20;
  // A session without its download is removed after this.
  clock::Duration session_wait = std::chrono::seconds(30);
};

// The bytes held by every queue of one handler.
struct BufferBudget {
  std::atomic<size_t> used{0};
  size_t limit = 0;
};

class UploadQueue final : public Body {
 public:
  UploadQueue(size_t maxPackets, std::shared_ptr<BufferBudget> budget)
      : maxPackets_(maxPackets), budget_(std::move(budget)) {}
  ~UploadQueue() override;
  Task<Status> Push(Packet p);
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Status Close() override;
  size_t Held() const;

 private:
  mutable std::mutex mu_;
  async::detail::WaitList condPushed_, condPopped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t nextSeq_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool closed_ = false;
  size_t maxPackets_;
  BodyPtr reader_;
  std::shared_ptr<BufferBudget> budget_;
  size_t held_bytes_ = 0;
};

struct httpSession {
  std::shared_ptr<UploadQueue> uploadQueue;
  async::Latch connected{1};
};

using ConnHandler = std::function<void(net::ConnPtr)>;

class requestHandler : public std::enable_shared_from_this<requestHandler> {
 public:
  Task<void> ServeHTTP(ResponseWriterPtr w, ServerRequestPtr r);
  Handler AsHandler();
  size_t Sessions() const;

  std::shared_ptr<httpSession> upsertSession(const std::string& id, const net::Executor& ex);
  void deleteSession(const std::string& id);

 private:
  friend Result<std::shared_ptr<requestHandler>> NewServerHandler(Config, ConnHandler, Handler,
                                                                  clock::ClockPtr, ServerLimits);
  requestHandler() = default;
  Task<void> StreamUpUpload(ResponseWriterPtr w, ServerRequestPtr r,
                            std::shared_ptr<httpSession> s, bool padded);
  Task<void> PacketUpload(ResponseWriterPtr w, ServerRequestPtr r, std::shared_ptr<httpSession> s,
                          const std::string& seq);
  Task<void> Download(ResponseWriterPtr w, ServerRequestPtr r, std::shared_ptr<httpSession> s,
                      const std::string& id);
  Task<void> StreamOne(ResponseWriterPtr w, ServerRequestPtr r);
  net::ConnPtr MakeConn(const net::Executor& ex, WriterPtr writer, BodyPtr reader,
                        std::function<void()> onClose, const ServerRequest& r);

  Config config_;
  ConnHandler connHandler_;
  Handler httpHandler_;
  Range xPaddingBytes_, scMaxEachPostBytes_, scStreamUpServerSecs_, scMaxBufferedPosts_;
  clock::ClockPtr clock_;
  ServerLimits limits_;
  std::shared_ptr<BufferBudget> budget_ = std::make_shared<BufferBudget>();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<httpSession>> sessions_;
};
using ServerHandlerPtr = std::shared_ptr<requestHandler>;

Result<ServerHandlerPtr> NewServerHandler(Config cfg, ConnHandler connHandler, Handler fallback,
                                          clock::ClockPtr clock, ServerLimits limits = {});

}  // namespace orvane::transport::xhttp
