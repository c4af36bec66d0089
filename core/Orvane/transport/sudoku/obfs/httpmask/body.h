// The body of an HTTP/1.1 message as a readable connection: chunked coding (trailer fields kept),
// a length, or until the connection ends. Shared by the tunnel server and client.
#pragma once

#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "common/strings/strings.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"

namespace orvane::transport::sudoku::httpmask {

namespace body_detail {
inline std::string_view ChopCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}
}  // namespace body_detail

class BodyReader final : public net::ForwardingConn {
 public:
  enum class Kind { kChunked, kLength, kUntilEnd };
  BodyReader(net::ConnPtr inner, Kind kind, int64_t length)
      : net::ForwardingConn(inner), br_(std::make_shared<BufferedConn>(inner, 32768)), kind_(kind), left_(length) {}

  // Trailer fields of a chunked body (lower-cased names), once it has ended.
  const std::map<std::string, std::string>& trailers() const { return trailers_; }
  // The body was read to its end (a length or chunked body) and not a byte past it is held here:
  // the connection under it may carry the next message.
  bool Ended() const {
    if (!br_->Buffered().empty()) return false;
    return kind_ == Kind::kLength ? left_ <= 0 : kind_ == Kind::kChunked && done_;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t{0};
    switch (kind_) {
      case Kind::kUntilEnd:
        co_return co_await br_->Read(b);
      case Kind::kLength: {
        if (left_ <= 0) co_return Fail(net::ErrEOF());
        auto r = co_await br_->Read(b.first(std::min<size_t>(b.size(), static_cast<size_t>(left_))));
        if (!r) co_return Fail(Is(r.error(), net::ErrEOF()) ? Error::New("unexpected EOF") : r.error());
        left_ -= static_cast<int64_t>(*r);
        co_return *r;
      }
      case Kind::kChunked:
        co_return co_await ReadChunked(b);
    }
    co_return Fail(net::ErrEOF());
  }

 private:
  Task<Result<size_t>> ReadChunked(std::span<uint8_t> b) {
    static const Error kBad = Error::New("malformed chunked encoding");
    while (left_ == 0) {
      if (done_) co_return Fail(net::ErrEOF());
      if (need_crlf_) {
        std::string partial;
        auto l = co_await br_->ReadLine(&partial);
        if (!l) co_return Fail(l.error());
        if (body_detail::ChopCRLF(*l) != "") co_return Fail(kBad);
        need_crlf_ = false;
      }
      std::string partial;
      auto line = co_await br_->ReadLine(&partial);
      if (!line) co_return Fail(Is(line.error(), net::ErrEOF()) ? Error::New("unexpected EOF") : line.error());
      std::string_view size = body_detail::ChopCRLF(*line);
      size = size.substr(0, size.find(';'));
      size = strings::TrimSpace(size);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc() || p != size.data() + size.size() || n > (uint64_t{1} << 40)) {
        co_return Fail(kBad);
      }
      if (n == 0) {
        // Trailer lines up to the blank line.
        for (;;) {
          std::string part;
          auto t = co_await br_->ReadLine(&part);
          if (!t) co_return Fail(t.error());
          const std::string_view tl = body_detail::ChopCRLF(*t);
          if (tl.empty()) break;
          const size_t colon = tl.find(':');
          if (colon != std::string_view::npos) {
            trailers_.emplace(strings::ToLower(strings::TrimSpace(tl.substr(0, colon))),
                              std::string(strings::TrimSpace(tl.substr(colon + 1))));
          }
        }
        done_ = true;
        co_return Fail(net::ErrEOF());
      }
      left_ = static_cast<int64_t>(n);
      need_crlf_ = true;
    }
    auto r = co_await br_->Read(b.first(std::min<size_t>(b.size(), static_cast<size_t>(left_))));
    if (!r) co_return Fail(Is(r.error(), net::ErrEOF()) ? Error::New("unexpected EOF") : r.error());
    left_ -= static_cast<int64_t>(*r);
    co_return *r;
  }

  std::shared_ptr<BufferedConn> br_;
  std::map<std::string, std::string> trailers_;
  Kind kind_;
  int64_t left_;
  bool need_crlf_ = false;
  bool done_ = false;
};


}  // namespace orvane::transport::sudoku::httpmask
