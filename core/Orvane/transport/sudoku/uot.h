// Sudoku UDP over TCP: after the UoT session message each datagram is a frame of its own on the
// handshaken stream: address length (2), payload length (2), type-tagged address, payload. The
// address is the destination from the client and the source from the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku {

using net::ConnPtr;
using net::Task;

Task<Status> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const uint8_t> payload);
struct UoTDatagram {
  std::string addr;
  std::vector<uint8_t> payload;
};
Task<Result<UoTDatagram>> ReadDatagram(net::Conn& r);

// The datagram view of a UoT stream; frames from several writers never interleave. Frames from a
// source given by name are skipped by ReadFrom (logged); closing closes the stream.
class UoTPacketConn final : public net::PacketConn {
 public:
  // names_as_sources: a frame naming a host (the server reading the client's destinations) is
  // given out with a host-name address instead of being skipped.
  explicit UoTPacketConn(ConnPtr conn, bool names_as_sources = false)
      : conn_(std::move(conn)), names_(names_as_sources) {}
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  Status Close() override { return conn_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // Writes a frame naming addr (any host:port text).
  Task<Result<size_t>> WriteToText(std::span<const uint8_t> b, std::string_view addr);
  const ConnPtr& conn() const { return conn_; }

 private:
  ConnPtr conn_;
  bool names_;
  async::Mutex write_mu_;
};

}  // namespace orvane::transport::sudoku
