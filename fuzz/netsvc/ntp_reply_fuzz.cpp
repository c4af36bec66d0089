// An NTP answer comes from whatever answers on the server's address. Reading it must refuse what
// is not an answer to our request and otherwise measure exactly: the offset is
// ((T2 - T1) + (T3 - T4)) / 2 whatever the server's timestamps (no overflow on far dates) and the
// server time is its transmit timestamp.
//
// Input: flags (bit 0: echo our transmit time as the origin so the answer is taken), 8 bytes of
// T1 and 8 of T4 offsets (nanoseconds, signed, around a fixed date), then the answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ntp/service/service.h"

using namespace orvane;

namespace {

int64_t ReadI64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

uint64_t ReadU64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

__int128 Ns(clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  const auto base = clock::WallTime(std::chrono::seconds(1'800'000'000));
  // Our own clock readings stay within about a year of the base date.
  const auto t1 = base + std::chrono::nanoseconds(ReadI64(data + 1) % (int64_t{1} << 55));
  const auto t4 = t1 + std::chrono::nanoseconds(ReadI64(data + 9) % (int64_t{1} << 40));
  std::vector<uint8_t> reply(data + 17, data + size);
  if ((data[0] & 1) && reply.size() >= 32) {
    const uint64_t origin = ntp::ToNtpTime(t1);
    for (int i = 0; i < 8; ++i) reply[24 + i] = static_cast<uint8_t>(origin >> (56 - 8 * i));
  }
  auto m = ntp::ReadReply(reply, t1, t4);
  if (!m) return 0;
  if (reply.size() < 48) std::abort();
  const uint8_t mode = reply[0] & 7;
  if (mode != 4 && mode != 5) std::abort();
  if (ReadU64(reply, 24) != ntp::ToNtpTime(t1)) std::abort();
  const uint64_t rx = ReadU64(reply, 32), tx = ReadU64(reply, 40);
  if (tx == 0) std::abort();
  const auto t2 = ntp::FromNtpTime(rx), t3 = ntp::FromNtpTime(tx);
  if (m->server_time != t3) std::abort();
  const __int128 want = ((Ns(t2) - Ns(t1)) + (Ns(t3) - Ns(t4))) / 2;
  if (m->offset.count() != want) std::abort();
  // A timestamp read back and written again loses under a nanosecond's worth of fraction (our
  // own clock, the only one written, is never before 1970).
  if (Ns(t3) < 0) return 0;
  const uint64_t again = ntp::ToNtpTime(t3);
  if ((again >> 32) != (tx >> 32)) std::abort();
  const uint64_t fa = again & 0xffffffffu, ft = tx & 0xffffffffu;
  if ((fa > ft ? fa - ft : ft - fa) > 5) std::abort();
  return 0;
}
