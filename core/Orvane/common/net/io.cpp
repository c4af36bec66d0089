/*
 * Loops over a connection's partial reads and writes until the whole span is done or an error ends
 * it.
 */
#include "common/net/io.h"

namespace orvane::net {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

Task<Status> ReadFull(Conn& c, std::span<uint8_t> b, PartialEOF partial) {
  const bool unexpected = partial == PartialEOF::kUnexpected;
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) {
      // With 2 of 4 bytes read, EOF becomes unexpected EOF; with none read it stays EOF.
      if (got > 0 && unexpected && Is(r.error(), ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    if (*r == 0) co_return Fail(got > 0 && unexpected ? ErrUnexpectedEOF() : ErrEOF());
    got += *r;
  }
  co_return Ok();
}

Task<Status> WriteAll(Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto w = co_await c.Write(b);
    if (!w) co_return Fail(w.error());
    // Without this check a write that takes 0 bytes would be repeated forever.
    if (*w == 0) co_return Fail(Error::New("short write"));
    b = b.subspan(*w);
  }
  co_return Ok();
}

}  // namespace orvane::net
