#include "transport/vmess/muxcool.h"

#include <algorithm>
#include <deque>
#include <map>

#include "common/async/async.h"
#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/vmess/vmess_internal.h"

namespace orvane::transport::vmess {

namespace {

constexpr uint8_t kNew = 0x01, kKeep = 0x02, kEnd = 0x03, kKeepAlive = 0x04;
constexpr uint8_t kOptData = 0x01;
[[maybe_unused]] constexpr uint8_t kOptError = 0x02;  // a frame's error flag, not acted on here
constexpr uint8_t kNetworkTCP = 0x01, kNetworkUDP = 0x02;
// Data of one Keep frame that the server sends.
constexpr size_t kMaxFrameData = 16384;
// Bytes a TCP sub-stream holds towards the tunnel before the session waits for it to drain.
constexpr size_t kStreamBuffer = 256 * 1024;
// Datagrams a UDP sub-connection holds for its reader; more are dropped.
constexpr size_t kPacketQueue = 256;

Error MuxError(const std::string& what) { return Error::New("mux: " + what); }

class MuxSession;

// A UDP sub-connection: datagrams from Keep frames queue for ReadFrom; WriteTo sends a Keep
// frame naming the source.
class MuxPacketConn final : public net::PacketConn,
                            public std::enable_shared_from_this<MuxPacketConn> {
 public:
  MuxPacketConn(std::weak_ptr<MuxSession> s, uint16_t id, net::Executor ex, clock::ClockPtr clock,
                net::NetAddrPtr local, net::NetAddrPtr first)
      : s_(std::move(s)), id_(id), ex_(ex), ev_(ex), rd_(ex, clock), wr_(ex, clock),
        local_(std::move(local)), first_(std::move(first)) {}

  net::Executor GetExecutor() const override { return ex_; }
  net::NetAddrPtr LocalAddr() const override { return local_; }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override;
  Status Close() override;
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &MuxPacketConn::rd_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &MuxPacketConn::wr_, t);
  }

  // From the session's reader: a datagram from the client (to null: the flow's first
  // destination), or the end of this id.
  void Push(std::vector<uint8_t> data, net::NetAddrPtr to) {
    if (ended_ || queue_.size() >= kPacketQueue) return;
    queue_.push_back({std::move(data), to ? std::move(to) : first_});
    ev_.Notify();
  }
  void End() {
    ended_ = true;
    ev_.Notify();
  }

 private:
  struct Datagram {
    std::vector<uint8_t> data;
    net::NetAddrPtr to;  // the destination the client gave it
  };
  std::weak_ptr<MuxSession> s_;
  uint16_t id_;
  net::Executor ex_;
  net::Event ev_;
  net::OpDeadline rd_, wr_;
  net::NetAddrPtr local_;
  net::NetAddrPtr first_;  // the destination of the New frame
  std::deque<Datagram> queue_;
  bool ended_ = false;               // the client ended the id, or the session is over
  std::atomic<bool> closed_{false};  // closed from our side
};

class MuxSession final : public std::enable_shared_from_this<MuxSession> {
 public:
  MuxSession(net::ConnPtr carrier, MuxServerOptions opts)
      : carrier_(std::move(carrier)), opts_(std::move(opts)), reader_(carrier_) {}

  net::Task<Status> Run() {
    auto self = shared_from_this();
    Status result = Ok();
    for (;;) {
      auto st = co_await ReadFrame();
      if (!st) {
        if (!Is(st.error(), net::ErrEOF()) && !Is(st.error(), net::ErrClosed())) result = st;
        break;
      }
    }
    over_ = true;
    for (auto& [id, sub] : subs_) {
      if (sub.stream) (void)sub.stream->Close();
      if (sub.packet) sub.packet->End();
    }
    subs_.clear();
    (void)carrier_->Close();
    co_return result;
  }

  // Sends one frame; the carrier's writes are taken in turn.
  net::Task<Status> Send(uint16_t id, uint8_t status, uint8_t opt, std::span<const uint8_t> extra,
                         std::span<const uint8_t> data) {
    const size_t meta = 4 + extra.size();
    const bool with_data = opt & kOptData;
    std::vector<uint8_t> f(2 + meta + (with_data ? 2 + data.size() : 0));
    f[0] = uint8_t(meta >> 8);
    f[1] = uint8_t(meta);
    f[2] = uint8_t(id >> 8);
    f[3] = uint8_t(id);
    f[4] = status;
    f[5] = opt;
    std::copy(extra.begin(), extra.end(), f.begin() + 6);
    if (with_data) {
      const size_t at = 2 + meta;
      f[at] = uint8_t(data.size() >> 8);
      f[at + 1] = uint8_t(data.size());
      std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(at + 2));
    }
    auto guard = co_await wmu_.Lock();
    if (!guard) co_return Fail(guard.error());
    auto w = co_await carrier_->Write(f);
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }

  // Our side ended id (the tunnel closed its sub-connection): tells the client once.
  net::Task<void> Ended(uint16_t id, const void* owner) {
    auto it = subs_.find(id);
    if (it == subs_.end() || it->second.owner != owner) co_return;
    subs_.erase(it);
    if (!over_) (void)co_await Send(id, kEnd, 0, {}, {});
  }

  bool Over() const { return over_; }

 private:
  struct Sub {
    net::ConnPtr stream;  // our end of the pipe whose other end the handler has (TCP)
    std::shared_ptr<MuxPacketConn> packet;  // UDP
    const void* owner = nullptr;            // tells a later sub-connection of the same id apart
  };

  net::Task<Status> ReadFrame() {
    auto head = co_await reader_.Get(2);
    if (!head) co_return Fail(head.error());
    const size_t meta_len = size_t((*head)[0]) << 8 | (*head)[1];
    if (meta_len < 4 || meta_len > 512) co_return Fail(MuxError("invalid frame"));
    auto m = co_await reader_.Get(meta_len);
    if (!m) co_return Fail(m.error());
    std::vector<uint8_t> meta(m->begin(), m->end());
    const uint16_t id = uint16_t(meta[0] << 8 | meta[1]);
    const uint8_t status = meta[2], opt = meta[3];
    std::vector<uint8_t> data;
    if (opt & kOptData) {
      auto l = co_await reader_.Get(2);
      if (!l) co_return Fail(l.error());
      const size_t len = size_t((*l)[0]) << 8 | (*l)[1];
      auto d = co_await reader_.Get(len);
      if (!d) co_return Fail(d.error());
      data.assign(d->begin(), d->end());
    }
    switch (status) {
      case kNew: co_return co_await OnNew(id, std::span<const uint8_t>(meta).subspan(4), std::move(data));
      case kKeep: co_return co_await OnKeep(id, meta, std::move(data));
      case kEnd: {
        auto it = subs_.find(id);
        if (it != subs_.end()) {
          if (it->second.stream) (void)it->second.stream->Close();
          if (it->second.packet) it->second.packet->End();
          subs_.erase(it);
        }
        co_return Ok();
      }
      case kKeepAlive: co_return Ok();
      default: co_return Fail(MuxError("unknown frame status " + std::to_string(status)));
    }
  }

  net::Task<Status> OnNew(uint16_t id, std::span<const uint8_t> rest, std::vector<uint8_t> data) {
    if (rest.empty()) co_return Fail(MuxError("invalid frame"));
    const uint8_t network = rest[0];
    auto dest = ParseMuxDestination(rest.subspan(1));
    if (!dest || (network != kNetworkTCP && network != kNetworkUDP)) {
      co_return Fail(MuxError("invalid frame"));
    }
    if (auto old = subs_.find(id); old != subs_.end()) {
      // A New for an id still open: the client has given the id up; the old one ends.
      if (old->second.stream) (void)old->second.stream->Close();
      if (old->second.packet) old->second.packet->End();
      subs_.erase(old);
    }
    const auto ex = carrier_->GetExecutor();
    if (network == kNetworkTCP) {
      auto pipe = net::Pipe(ex, opts_.clock, kStreamBuffer);
      net::ConnPtr theirs = pipe.first, ours = pipe.second;
      Sub sub{.stream = ours};
      sub.owner = ours.get();
      subs_[id] = sub;
      runtime::Spawn(ex, Pump(id, ours), "mux sub-stream out");
      if (opts_.stream) {
        // The task holds its own copy of the handler: a handler's captured state must outlive
        // the session, which may end while the sub-connection still runs.
        runtime::Spawn(ex, [h = opts_.stream, theirs, d = dest->first] { return h(theirs, d); },
                       "mux sub-stream");
      } else {
        (void)theirs->Close();
      }
      if (!data.empty()) (void)co_await ours->Write(data);
      co_return Ok();
    }
    auto pc = std::make_shared<MuxPacketConn>(weak_from_this(), id, ex, opts_.clock,
                                              carrier_->LocalAddr(), dest->first.PacketNetAddr());
    Sub sub{.packet = pc};
    sub.owner = pc.get();
    subs_[id] = sub;
    if (!data.empty()) pc->Push(std::move(data), nullptr);
    if (opts_.packet) {
      runtime::Spawn(ex, [h = opts_.packet, pc, d = dest->first] { return h(pc, d); },
                     "mux sub-flow");
    } else {
      (void)pc->Close();
    }
    co_return Ok();
  }

  net::Task<Status> OnKeep(uint16_t id, const std::vector<uint8_t>& meta, std::vector<uint8_t> data) {
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      // Data for an id we do not know (ended already): tell the client it is gone.
      if (!data.empty()) (void)co_await Send(id, kEnd, 0, {}, {});
      co_return Ok();
    }
    if (data.empty()) co_return Ok();
    if (auto pc = it->second.packet) {
      net::NetAddrPtr to;
      if (meta.size() > 4 && meta[4] == kNetworkUDP) {
        auto d = ParseMuxDestination(std::span<const uint8_t>(meta).subspan(5));
        if (!d) co_return Fail(MuxError("invalid frame"));
        to = d->first.PacketNetAddr();
      }
      pc->Push(std::move(data), std::move(to));
      co_return Ok();
    }
    // A full sub-stream holds the whole session up, as the protocol has no flow control of its
    // own; a sub-stream whose reader has gone just drops what comes.
    auto ours = it->second.stream;
    (void)co_await ours->Write(data);
    co_return Ok();
  }

  // What the tunnel writes to a sub-stream goes to the client as Keep frames of its id.
  net::Task<void> Pump(uint16_t id, net::ConnPtr ours) {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(kMaxFrameData);
    for (;;) {
      auto n = co_await ours->Read(buf);
      if (!n) break;
      if (!co_await Send(id, kKeep, kOptData, {}, std::span<const uint8_t>(buf).first(*n))) {
        (void)ours->Close();
        break;
      }
    }
    co_await Ended(id, ours.get());
  }

  net::ConnPtr carrier_;
  MuxServerOptions opts_;
  ExactReader reader_;
  async::Mutex wmu_;
  std::map<uint16_t, Sub> subs_;
  bool over_ = false;
};

net::Task<Result<net::ReadFromResult>> MuxPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_.load()) co_return Fail(net::ErrClosed());
    if (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      const size_t n = std::min(b.size(), d.data.size());
      std::copy_n(d.data.begin(), n, b.begin());
      co_return net::ReadFromResult{n, d.to};
    }
    if (ended_) co_return Fail(net::ErrEOF());
    if (rd_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
    auto why = co_await ev_.Wait(&rd_);
    if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

net::Task<Result<size_t>> MuxPacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) {
  auto self = shared_from_this();
  if (closed_.load() || ended_) co_return Fail(net::ErrClosed());
  if (wr_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
  if (b.size() > 65535) co_return Fail(MuxError("datagram too large"));
  auto s = s_.lock();
  if (!s || s->Over()) co_return Fail(net::ErrClosed());
  const auto src = netip::SocksAddr::FromNetAddr(a);
  std::vector<uint8_t> extra = {kNetworkUDP};
  AppendMuxAddress(extra, src);
  if (auto st = co_await s->Send(id_, kKeep, kOptData, extra, b); !st) co_return Fail(st.error());
  co_return b.size();
}

Status MuxPacketConn::Close() {
  if (closed_.exchange(true)) return Fail(net::ErrClosed());
  runtime::Spawn(ex_, [self = shared_from_this()]() -> net::Task<void> {
    self->ev_.Notify();
    if (auto s = self->s_.lock()) co_await s->Ended(self->id_, self.get());
  }, "mux sub-flow close");
  return Ok();
}

}  // namespace

net::Task<Status> ServeMux(net::ConnPtr carrier, MuxServerOptions opts) {
  if (!opts.clock) {
    (void)carrier->Close();
    co_return Fail(MuxError("no clock given"));
  }
  auto s = std::make_shared<MuxSession>(std::move(carrier), std::move(opts));
  co_return co_await s->Run();
}

}  // namespace orvane::transport::vmess
