// The server side of VLESS Encryption: the "decryption" setting, the private keys of every hop and
// the handshake that turns an accepted connection into a CommonConn, with the store of 0-RTT
// tickets and its cleaner.
//
// The VLESS server inbound builds one ServerInstance per listener with NewServer and calls
// Handshake on every accepted connection, giving the connection up when it fails. Handshakes run
// on any worker at the same time; the ticket store is guarded by one read-write lock and each
// session's replay set by its own lock, so a key-exchange secret is accepted exactly once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/conn.h"
#include "transport/vless/encryption/setting.h"

namespace orvane::transport::vless::encryption {

using Ticket = std::array<uint8_t, 16>;

// The fixed texts of the server's handshake failures.
const Error& ErrZeroRttNotAllowed();  // "0-RTT is not allowed"
const Error& ErrReplayDetected();     // "replay detected"
const Error& ErrExpiredTicket();      // "expired ticket"
const Error& ErrTooShortLength();     // "too short length"

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  // The cleaner of the ticket store runs on executor, timed by clock.
  ServerInstance(clock::ClockPtr clock, net::Executor executor);

  // keys: 32-byte X25519 private keys or 64-byte ML-KEM-768 seeds, first hop first. Tickets are
  // issued with lifetimes from seconds_from to seconds_to; both 0 or below refuses 0-RTT.
  // Starts the cleaner when 0-RTT is on (the instance must be held by a shared_ptr then).
  Status Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xor_mode,
              int64_t seconds_from, int64_t seconds_to, std::string_view padding);

  // Runs the handshake on an accepted connection. When fallback is given, every byte read up to
  // the first sealed length is appended to it, and it is emptied once that length opens.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(ConnPtr conn,
                                                      std::vector<uint8_t>* fallback = nullptr);

  // Marks the instance closed; handshakes keep working. The cleaner ends at once (its wait is
  // cancelled on its executor) instead of keeping the executor busy until its next turn.
  Status Close();

  // One turn of the cleaner: false when the instance is closed.
  bool CleanTickets();

  int RelaysLength() const { return relays_length_; }
  uint32_t XorMode() const { return xor_mode_; }
  int64_t SecondsFrom() const { return seconds_from_; }
  int64_t SecondsTo() const { return seconds_to_; }
  const std::vector<PaddingItem>& PaddingLens() const { return padding_lens_; }
  const std::vector<PaddingItem>& PaddingGaps() const { return padding_gaps_; }
  bool CleanerStarted() const { return cleaner_started_; }
  size_t SessionCount() const;

 private:
  struct Key {
    bool x25519 = false;
    std::vector<uint8_t> secret;  // X25519 private key or ML-KEM-768 decapsulation key
    Key32 hash{};                 // of the public bytes
  };
  struct Session {
    std::vector<uint8_t> pfs_key;
    std::mutex mu;
    std::set<Key32> nfs_keys;  // key-exchange secrets already used with this ticket
  };

  Task<Status> AnswerUnknownTicket(net::Conn& conn);

  // The cleaner's timer, used on the executor only.
  struct Cleaner {
    clock::TimerPtr timer;
    bool stopped = false;
  };

  clock::ClockPtr clock_;
  net::Executor executor_;
  std::vector<Key> keys_;
  std::vector<std::vector<uint8_t>> public_keys_;
  int relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  int64_t seconds_from_ = 0, seconds_to_ = 0;
  std::vector<PaddingItem> padding_lens_, padding_gaps_;
  bool cleaner_started_ = false;
  std::shared_ptr<Cleaner> cleaner_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Ticket> lasts_;
  std::deque<Ticket> tickets_;
  std::map<Ticket, std::shared_ptr<Session>> sessions_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// The "decryption" option: mlkem768x25519plus.<native|xorpub|random>.<lifetime>[.<padding
// item>...].<key>..., the lifetime being FROM[-TO] seconds with one optional trailing "s".
Result<ServerInstancePtr> NewServer(std::string_view setting, clock::ClockPtr clock,
                                    net::Executor executor);

}  // namespace orvane::transport::vless::encryption
