// The Sudoku handshakes and the connection stack below the record layer.
//
// Stack: the uplink is always the chosen table's encoding; the downlink is its opposite table,
// either in the full encoding (pure) or bit-packed. DirectionalConn joins a reader and a writer
// over one raw connection; its closing actions (the packed writer's flush) run before a half-close
// or close of the raw connection.
//
// Client: optional legacy HTTP header, table pick, stack, record layer under the pre-shared pair,
// client hello, server hello, then the session pair.
//
// Server: the legacy header is skipped when one is there; the table is found by trial-decoding the
// first bytes with each candidate; the hello is checked for clock skew (over 60 s is refused) and
// replay (ReplayProtector); then the server hello and the session pair. A client that fails any of
// this after the raw connection was read gets a Suspicious result: a connection whose Recorded()
// gives back every byte read from the client, in order, so that a fallback can be served them.
// Nothing is written to a client before the server hello.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/sudoku/conn.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

using net::ConnPtr;

// A connection that can give back every byte consumed from the client so far; reading it goes on
// with the raw connection.
class RecordedSource {
 public:
  virtual ~RecordedSource() = default;
  virtual std::vector<uint8_t> GetBufferedAndRecorded() = 0;
};

// Reads serve buf first (given back once read), then the base connection.
class PreBufferedConn final : public net::ForwardingConn,
                              public net::wrap::WriteCloser,
                              public net::ReadWaiter {
 public:
  PreBufferedConn(ConnPtr base, std::vector<uint8_t> buf)
      : net::ForwardingConn(std::move(base)), buf_(std::move(buf)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Status> CloseWrite() override;
  // ReadWaiter: at once while bytes of buf are left; else the base connection's wait.
  Task<void> WaitReadable() override;
  // The bytes of buf not read yet.
  std::vector<uint8_t> Remaining() const {
    return {buf_.begin() + static_cast<std::ptrdiff_t>(off_), buf_.end()};
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// The raw connection with the bytes read from it so far.
class RecordedConn final : public net::ForwardingConn, public RecordedSource {
 public:
  RecordedConn(ConnPtr raw, std::vector<uint8_t> recorded)
      : net::ForwardingConn(std::move(raw)), recorded_(std::move(recorded)) {}
  std::vector<uint8_t> GetBufferedAndRecorded() override { return recorded_; }

 private:
  std::vector<uint8_t> recorded_;
};

// The recording uplink decoder with the header bytes consumed before it and, after what it
// recorded, the bytes read from the client that still wait unread in the decoder's source (the
// decoder reads only as much as the record layer asks for).
class PrefixedRecorderConn final : public net::ForwardingConn, public RecordedSource {
 public:
  PrefixedRecorderConn(ConnPtr raw, std::shared_ptr<obfs::Conn> decoder, std::vector<uint8_t> prefix,
                       std::shared_ptr<PreBufferedConn> source = nullptr)
      : net::ForwardingConn(std::move(raw)),
        decoder_(std::move(decoder)),
        prefix_(std::move(prefix)),
        source_(std::move(source)) {}
  std::vector<uint8_t> GetBufferedAndRecorded() override;

 private:
  std::shared_ptr<obfs::Conn> decoder_;
  std::vector<uint8_t> prefix_;
  std::shared_ptr<PreBufferedConn> source_;
};

// Reads go to reader, writes to writer; close actions run before the base closes.
class DirectionalConn final : public net::ForwardingConn,
                              public net::wrap::WriteCloser,
                              public net::ReadWaiter {
 public:
  DirectionalConn(ConnPtr base, ConnPtr reader, std::shared_ptr<obfs::ByteSink> writer,
                  std::vector<obfs::CloseAction> closers)
      : net::ForwardingConn(std::move(base)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        closers_(std::move(closers)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override { return reader_->Read(b); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return writer_->Write(b); }
  // ReadWaiter: the reader's wait (at once when it cannot wait without a buffer).
  Task<void> WaitReadable() override;
  // Runs the close actions (in a task of its own when there are any), then closes the base.
  Status Close() override;
  // Close actions, then the base's half-close (or a full close when it has none).
  Task<Status> CloseWrite() override;
  Task<Status> RunClosers();
  void ReplaceWriter(std::shared_ptr<obfs::ByteSink> w, std::vector<obfs::CloseAction> closers) {
    writer_ = std::move(w);
    closers_ = std::move(closers);
  }

 private:
  ConnPtr reader_;
  std::shared_ptr<obfs::ByteSink> writer_;
  std::vector<obfs::CloseAction> closers_;
  bool closed_ = false;
};

// Half-closes c's writing side (found down the wrapper chain), or closes it when it has none.
Task<Status> CloseWriteOf(const ConnPtr& c);

ConnPtr BuildClientObfsConn(ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table);
struct ServerObfs {
  std::shared_ptr<obfs::Conn> decoder;
  std::shared_ptr<DirectionalConn> conn;
};
ServerObfs BuildServerObfsConn(ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table,
                               bool record);

// Refuses a hello nonce seen from the same user within the window (60 s). Sets hold at most
// kMaxEntries + 1 nonces; the map of users is bounded too (kMaxUsers; the stalest user set goes).
class ReplayProtector {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxUsers = 65536;
  static constexpr std::chrono::seconds kWindow{60};
  bool Allow(const std::string& user, const std::array<uint8_t, 16>& nonce, clock::WallTime now);

 private:
  struct NonceSet {
    std::mutex mu;
    std::map<std::array<uint8_t, 16>, clock::WallTime> m;
    clock::WallTime last_prune{};
    clock::WallTime last_use{};
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<NonceSet>> users_;
};
using ReplayProtectorPtr = std::shared_ptr<ReplayProtector>;

struct HandshakeEnv {
  clock::ClockPtr clock;
  ReplayProtectorPtr replay;
};

// The record connection (owning the stack below it), or an error. A failure before the hello
// leaves raw open; a failed hello exchange closes it.
Task<Result<ConnPtr>> ClientHandshake(ConnPtr raw, const ProtocolConfig* cfg, HandshakeEnv env);

struct ServerHandshakeResult {
  ConnPtr conn;                        // the record connection on success
  std::string user_hash;               // 16 lower-case hex digits
  Error err;                           // set on failure
  std::shared_ptr<net::Conn> suspicious;  // on a suspicious failure: a RecordedSource over raw
  bool ok() const { return conn != nullptr; }
};
Task<ServerHandshakeResult> ServerHandshake(ConnPtr raw, const ProtocolConfig* cfg,
                                            HandshakeEnv env);

enum class SessionType { kTCP = 0, kUoT = 1, kMultiplex = 2 };
struct ServerSession {
  ConnPtr conn;
  SessionType type = SessionType::kTCP;
  std::string target;
  std::string user_hash;
};
// Reads the first session message (keep-alives skipped).
Task<Result<ServerSession>> ReadServerSession(ConnPtr conn, const std::string& user_hash);

}  // namespace orvane::transport::sudoku
