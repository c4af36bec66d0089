// The core reads framed JSON texts from the application's pipe: a 4-byte little-endian length,
// then the text. Whatever arrives (lengths up to the limit that the bytes never fill, frames cut
// anywhere, pieces of any size), the reader must hand out exactly the frames that are complete,
// end with an error for the rest, and hold memory in proportion to the bytes received rather than
// to the lengths declared. Frames it hands out must be written back to the same bytes.
//
// Input: a piece-size byte (how many bytes one pipe read returns at most), then the pipe's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host/frame.h"

using namespace velora::core;

namespace {

// One end of the pipe in memory: hands out the bytes `piece` at a time, then reports the end.
class BytesPipe final : public PipeConn {
 public:
  BytesPipe(const uint8_t* d, size_t n, size_t piece) : d_(d), n_(n), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == n_) return orvane::Fail(velora::platform::ErrPipeEOF());
    const size_t k = std::min({buf.size(), piece_, n_ - at_});
    std::memcpy(buf.data(), d_ + at_, k);
    at_ += k;
    largest_read_ = std::max(largest_read_, buf.size());
    return k;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return buf.size(); }
  orvane::Status SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  void Close() override {}
  size_t at() const { return at_; }
  size_t largest_read() const { return largest_read_; }

 private:
  const uint8_t* d_;
  size_t n_, piece_, at_ = 0, largest_read_ = 0;
};

class Collect final : public ByteWriter {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return p.size();
  }
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 37;
  BytesPipe pipe(data + 1, size - 1, piece);
  size_t consumed = 0;  // bytes of the frames handed out
  for (;;) {
    auto f = ReadFrame(pipe);
    if (!f) {
      const std::string& t = f.error().Text();
      const bool known = orvane::Is(f.error(), velora::platform::ErrPipeEOF()) ||
                         orvane::Is(f.error(), ErrUnexpectedEOF()) ||
                         t == FrameTooLarge().Text();
      if (!known) std::abort();
      // A clean end comes only between frames.
      if (orvane::Is(f.error(), velora::platform::ErrPipeEOF()) && consumed != size - 1) std::abort();
      break;
    }
    // The frame is the bytes behind its header, as declared.
    const uint8_t* h = data + 1 + consumed;
    const uint32_t len = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
    if (f->size() != len || std::memcmp(f->data(), h + 4, len) != 0) std::abort();
    // Memory follows what arrived: the text holds at most about twice its bytes (string growth)
    // plus one read step.
    if (f->capacity() > 2 * f->size() + 2 * kFrameReadStep) std::abort();
    Collect w;
    auto o = WriteFrame(w, *f);
    if (o.err || o.written != static_cast<int64_t>(4 + len) ||
        !std::equal(w.out.begin(), w.out.end(), h)) {
      std::abort();
    }
    consumed += 4 + len;
    if (pipe.at() != consumed && pipe.at() < consumed) std::abort();
  }
  // No single read asked for more than one step of payload (or a header).
  if (pipe.largest_read() > kFrameReadStep) std::abort();
  return 0;
}
