// The stream connection of the tunnel's WebSocket form: every write is one final binary frame
// (masked on the client side), reads hand out the payload of text and binary frames (one frame at
// most per read), other data frames are skipped, pings are answered with pongs and a close frame
// is answered and ends the stream. A read that fails for a deadline leaves the frame position
// where it was, so a read that a peek cut short can be tried again (the engine peeks at the first
// bytes of every inbound connection under a short deadline).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku::httpmask {

using net::Task;

class WSStreamConn final : public net::ForwardingConn, public std::enable_shared_from_this<WSStreamConn> {
 public:
  // client: writes are masked.
  WSStreamConn(net::ConnPtr inner, bool client, clock::ClockPtr clock)
      : net::ForwardingConn(std::move(inner)), client_(client), clock_(std::move(clock)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Sends a close frame (status 1000) in a task of its own, then closes the inner connection.
  Status Close() override;

 private:
  Task<Status> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  // Reads until `want` bytes are in `into` (kept across failed reads).
  Task<Status> Fill(std::vector<uint8_t>& into, size_t want);
  void Unmask(std::span<uint8_t> b);

  bool client_;
  clock::ClockPtr clock_;
  std::vector<uint8_t> head_;  // the frame header read so far
  std::vector<uint8_t> ctl_;   // a control frame's payload read so far
  bool in_frame_ = false;
  uint8_t opcode_ = 0;
  uint64_t remain_ = 0;
  bool masked_ = false;
  std::array<uint8_t, 4> key_{};
  uint64_t off_ = 0;
  bool peer_closed_ = false;
  bool closed_ = false;
  async::Mutex write_mu_;
};

// The header size a frame starting with these two bytes has.
size_t WSHeaderSize(uint8_t b0, uint8_t b1);

}  // namespace orvane::transport::sudoku::httpmask
