// The body format of mekya requests and responses: a plain concatenation of bundles, each one
// datagram as a 2-byte big-endian length followed by that many bytes (zero-length bundles allowed).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::mekya {

// "short buffer": a datagram longer than a bundle can carry, or than the buffer it is read into.
const Error& ErrShortBuffer();
// "unexpected EOF": the input ended inside a bundle.
const Error& ErrUnexpectedEOF();

// Appends d as one bundle to out; a datagram over 65,535 bytes is refused and nothing is written.
Status WritePacketBundle(std::string& out, std::span<const uint8_t> d);

// Reads bundles one by one from a body held in memory.
class BundleReader {
 public:
  explicit BundleReader(std::span<const uint8_t> body) : body_(body) {}
  // The next datagram; net::ErrEOF at a clean end of the input (before the first byte of the
  // length, or before the first byte of a non-empty datagram), ErrUnexpectedEOF inside a part.
  Result<std::vector<uint8_t>> Next();

 private:
  std::span<const uint8_t> body_;
  size_t off_ = 0;
};

// Reads bundles from a stream that arrives in pieces (a response body): Feed appends what was
// read, Next gives each complete datagram, Finish tells whether the input ended cleanly.
class BundleStream {
 public:
  void Feed(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // A complete datagram, or false when more input is needed.
  bool Next(std::vector<uint8_t>& out);
  // At the end of the input: Ok, or ErrUnexpectedEOF when a bundle was cut.
  Status Finish() const;

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace orvane::transport::mekya
