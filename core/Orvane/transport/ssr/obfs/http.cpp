// http_simple and http_post: the first write goes out as a fake HTTP request whose target path
// carries the first bytes percent-encoded; the first read drops the response head.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/bufpool/bufpool.h"
#include "common/bytes/hex.h"
#include "transport/ssr/obfs/plugins.h"
#include "transport/ssr/tools/tools.h"

namespace orvane::transport::ssr::obfs {

namespace {

std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

class HTTPObfs final : public Obfs, public std::enable_shared_from_this<HTTPObfs> {
 public:
  HTTPObfs(Base b, bool post) : base_(std::move(b)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  const Base& base() const { return base_; }
  bool post() const { return post_; }

 private:
  Base base_;
  bool post_;
};

class HTTPConn final : public net::ForwardingConn {
 public:
  HTTPConn(net::ConnPtr next, std::shared_ptr<const HTTPObfs> obfs)
      : ForwardingConn(std::move(next)), obfs_(std::move(obfs)) {}

  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await next_->Write(b);
    auto req = Request(b);
    auto w = co_await next_->Write(req->Bytes());
    if (!w) co_return Fail(w.error());
    sent_ = true;
    co_return b.size();
  }

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!buf_.empty()) {
      const size_t n = CopyOut(b, buf_);
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n));
      co_return n;
    }
    if (recv_) co_return co_await next_->Read(b);
    // The response head may come in parts: collect it up to its blank line.
    bufpool::Block tmp = bufpool::Get(kReadSize);
    while (!recv_) {
      const size_t room = std::min(tmp.size(), kMaxHeadSize - head_.size());
      auto r = co_await next_->Read(tmp.Bytes().first(room));
      if (!r) co_return Fail(r.error());
      const size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
      head_.insert(head_.end(), tmp.data(), tmp.data() + *r);
      static constexpr uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
      auto it = std::search(head_.begin() + static_cast<ptrdiff_t>(from), head_.end(),
                            std::begin(kEnd), std::end(kEnd));
      if (it == head_.end()) {
        if (head_.size() >= kMaxHeadSize) co_return Fail(ErrHTTPHeadTooLong());
        continue;
      }
      recv_ = true;
      buf_.assign(it + 4, head_.end());
      head_.clear();
      head_.shrink_to_fit();
    }
    if (buf_.empty()) co_return co_await next_->Read(b);
    const size_t n = CopyOut(b, buf_);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }

  bool ReaderReplaceable() const override { return recv_ && buf_.empty(); }
  bool WriterReplaceable() const override { return sent_; }

 private:
  bufpool::ByteBufferPtr Request(std::span<const uint8_t> b) const;

  std::shared_ptr<const HTTPObfs> obfs_;
  bool sent_ = false;
  bool recv_ = false;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> buf_;
};

net::ConnPtr HTTPObfs::StreamConn(net::ConnPtr c) const {
  return std::make_shared<HTTPConn>(std::move(c), shared_from_this());
}

bufpool::ByteBufferPtr HTTPConn::Request(std::span<const uint8_t> b) const {
  const Base& base = obfs_->base();
  const int64_t head = static_cast<int64_t>(base.iv_size) + 30;
  const int64_t len = static_cast<int64_t>(b.size());
  const size_t head_len =
      len - head > 64 ? static_cast<size_t>(head + tools::RandRange(0, 64)) : b.size();

  std::string hosts = base.host, custom;
  if (!base.param.empty()) {
    const size_t hash = base.param.find('#');
    if (hash != std::string::npos) {
      hosts = base.param.substr(0, hash);
      custom = ReplaceAll(ReplaceAll(base.param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
    } else {
      hosts = base.param;
    }
  }
  const auto names = SplitAll(hosts, ',');
  const std::string& host = names[tools::RandIntn(names.size())];

  auto out = bufpool::GetBuffer();
  out->WriteString(obfs_->post() ? "POST /" : "GET /");
  // Every byte of the head escaped, in lower-case digits.
  std::string escaped;
  for (size_t i = 0; i < head_len; ++i) {
    escaped.push_back('%');
    bytes::AppendHexByte(escaped, b[i]);
  }
  out->WriteString(escaped);
  out->WriteString(" HTTP/1.1\r\nHost: ");
  out->WriteString(host);
  if (base.port != 80) out->WriteString(":" + std::to_string(base.port));
  out->WriteString("\r\n");
  if (!custom.empty()) {
    out->WriteString(custom);
    out->WriteString("\r\n\r\n");
  } else {
    const auto& agents = UserAgents();
    out->WriteString("User-Agent: ");
    out->WriteString(agents[tools::RandIntn(agents.size())]);
    out->WriteString(
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (obfs_->post()) {
      static constexpr char kAlnum[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
          "abcdefghijklmnopqrstuvwxyz"
          "0123456789";
      std::string boundary(32, 'A');
      for (auto& c : boundary) c = kAlnum[tools::RandIntn(62)];
      out->WriteString("Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    }
    out->WriteString("DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  out->Write(b.subspan(head_len));
  return out;
}

}  // namespace

ObfsPtr NewHTTPObfs(Base b, bool post) { return std::make_shared<HTTPObfs>(std::move(b), post); }

}  // namespace orvane::transport::ssr::obfs
