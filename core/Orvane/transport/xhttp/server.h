// The server side of XHTTP: an HTTP handler that recognises the requests of all three client
// modes, joins the upload and download requests of one session, puts uploaded packets back in
// order and hands every proxy connection to the inbound's connection handler.
//
// How an inbound uses it:
//   auto h = xhttp::NewServerHandler(cfg, [](net::ConnPtr c) { ... }, fallback_or_null, opts);
//   // on every accepted (TLS) connection:
//   runtime::Spawn(ex, xhttp::ServeConn(conn, (*h)->AsHandler(), {ctx}));
#pragma once

#include <deque>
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
  // Upload bytes one session holds for its reader: an upload request's body is read on only
  // while its session holds less (the request next in order always gets one block), so a slow
  // reader holds its writer back through the carrier's flow control.
  size_t session_buffered_bytes = 256u << 10;
  // A session without its download is removed after this.
  clock::Duration session_wait = std::chrono::seconds(30);
};

// The bytes held by every queue of one handler.
struct BufferBudget {
  std::atomic<size_t> used{0};
  size_t limit = 0;
};

// The uploads of one session in order: numbered packets (whole, or read from their request
// bodies block by block as room allows), or the one stream of a stream-up upload.
class UploadQueue final : public Body {
 public:
  UploadQueue(size_t maxPackets, std::shared_ptr<BufferBudget> budget,
              size_t maxBytes = ServerLimits{}.session_buffered_bytes)
      : maxPackets_(maxPackets),
        maxBytes_(std::max<size_t>(maxBytes, 1)),
        budget_(std::move(budget)) {}
  ~UploadQueue() override;
  // A whole packet, or (p.Reader set) the stream the reader continues with.
  Task<Status> Push(Packet p);
  // Packet seq: head, then at most limit bytes of body in all (more fails with
  // ErrPostTooLarge), read block by block while the session has room. A packet that fails
  // before the reader took any of it is dropped; one that fails later ends the queue with the
  // error. A number already delivered is read and dropped. The packet's size once whole.
  Task<Result<size_t>> PushBody(uint64_t seq, std::string head, BodyPtr body, size_t limit);
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Status Close() override;
  // Packets held (whole or being read).
  size_t Held() const;
  // Packet bytes held.
  size_t HeldBytes() const;

 private:
  struct Slot {
    std::deque<std::string> chunks;
    size_t off = 0;    // read offset into chunks.front()
    size_t bytes = 0;  // bytes not yet read
    bool whole = false;
    bool taken = false;   // the reader has read from it
    uint64_t filler = 0;  // the PushBody filling it; 0 for none
  };
  // Closes the queue; a reader that finds nothing more gets err (end of stream when nil).
  Status CloseWith(Error err);
  // Under mu_.
  bool DeliveredLocked(uint64_t seq) const;
  void EraseLocked(std::map<uint64_t, Slot>::iterator it);
  Task<Status> WaitForCount();
  Task<Result<size_t>> DrainBody(BodyPtr body, size_t limit, size_t have);

  mutable std::mutex mu_;
  async::detail::WaitList condPushed_, condPopped_;
  std::map<uint64_t, Slot> packets_;
  uint64_t nextSeq_ = 0;
  bool closed_ = false;
  Error err_;
  size_t maxPackets_;
  size_t maxBytes_;
  BodyPtr reader_;
  std::shared_ptr<BufferBudget> budget_;
  size_t held_bytes_ = 0;
  size_t reserved_ = 0;
  uint64_t fillers_ = 0;
};

// The error of a packet whose body passes its limit.
const Error& ErrPostTooLarge();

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
