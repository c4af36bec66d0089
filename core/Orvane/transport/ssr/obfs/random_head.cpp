// random_head: the first write sends only a random head with a complemented CRC-32 trailer and
// holds the caller's bytes back until the server has answered; then the stream passes through.
#include "common/async/async.h"
#include "common/bufpool/bufpool.h"
#include "transport/ssr/obfs/plugins.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::obfs {

namespace {

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
};

class RandomHeadConn final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto g = co_await mu_.Lock();
    if (!g) co_return Fail(g.error());
    co_return co_await WriteLocked(b);
  }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (raw_recv_) co_return co_await next_->Read(b);
    {
      // Whatever the server answers first is dropped, a failure included.
      bufpool::Block tmp = bufpool::Get(kReadSize);
      (void)co_await next_->Read(tmp.Bytes());
    }
    raw_recv_ = true;
    {
      auto g = co_await mu_.Lock();
      if (!g) co_return Fail(g.error());
      (void)co_await WriteLocked({});
    }
    co_return co_await next_->Read(b);
  }

  bool ReaderReplaceable() const override { return raw_recv_; }
  bool WriterReplaceable() const override { return raw_sent_; }

 private:
  net::Task<Result<size_t>> WriteLocked(std::span<const uint8_t> b) {
    if (raw_sent_) co_return co_await next_->Write(b);
    held_.insert(held_.end(), b.begin(), b.end());
    if (sent_header_) {
      if (!raw_recv_) co_return b.size();
      std::vector<uint8_t> out = std::move(held_);
      held_.clear();
      raw_sent_ = true;
      if (!out.empty()) {
        auto w = co_await next_->Write(out);
        if (!w) co_return Fail(w.error());
      }
      co_return b.size();
    }
    sent_header_ = true;
    const size_t n = tools::RandIntn(96);
    bufpool::Block head = bufpool::Get(static_cast<std::ptrdiff_t>(n + 8));
    tools::RandBytes(head.Bytes().first(n + 4));
    const uint32_t crc = ~tools::Crc32(head.Bytes().first(n + 4));
    for (int i = 0; i < 4; ++i) head.data()[n + 4 + i] = uint8_t(crc >> (8 * i));
    auto w = co_await next_->Write(head.Bytes());
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  async::Mutex mu_;
  bool sent_header_ = false;
  bool raw_sent_ = false;
  bool raw_recv_ = false;
  std::vector<uint8_t> held_;
};

net::ConnPtr RandomHead::StreamConn(net::ConnPtr c) const {
  return std::make_shared<RandomHeadConn>(std::move(c));
}

}  // namespace

ObfsPtr NewRandomHead(Base) { return std::make_shared<RandomHead>(); }

}  // namespace orvane::transport::ssr::obfs
