/*
 * Supplies shared error values, builders for worded errors, and the default deadline and buffer
 * methods of Conn and PacketConn. Those defaults rest on the virtual reads, writes and
 * per-direction deadline setters, so a derived class that supplies these gets the rest.
 */
#include "common/net/conn.h"

#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::net {

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("i/o timeout", Error::kTimeout);
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::New("operation was canceled");
  return e;
}
const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

Error OpError(std::string_view op, std::string_view network, const NetAddrPtr& source,
              const NetAddrPtr& addr, const Error& err) {
  std::string s(op);
  if (!network.empty()) {
    s += ' ';
    s += network;
  }
  if (source) {
    s += ' ';
    s += source->String();
  }
  if (addr) {
    // With both addresses the text reads source->addr; with addr alone, a space sets it off.
    s += source ? "->" : " ";
    s += addr->String();
  }
  s += ": ";
  s += err.Text();
  return MakeError(std::move(s), {err});
}

Error SysError(std::string_view syscall, const std::error_code& ec) {
  std::string msg = ec.message();
  // The cast matters because tolower is undefined for negative char values other than EOF.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  Error base = Error::FromCode(ec, msg);
  if (syscall.empty()) return base;
  return MakeError(std::string(syscall) + ": " + msg, {base});
}

Status Conn::SetDeadline(TimePoint t) {
  // If the read side fails, the write deadline is left untouched.
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

// b is held by reference across the await, so the caller must keep it alive until the task ends.
Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.FreeBytes());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Ok();
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  // b was taken by value and lives in the coroutine frame, so its bytes stay valid until Write
  // finishes.
  auto r = co_await Write(b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Status PacketConn::SetDeadline(TimePoint t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

Task<Result<Datagram>> PacketConn::WaitReadFrom() {
  Datagram d{buf::Buffer::New(65535), nullptr};
  auto r = co_await ReadFrom(d.data.FreeBytes());
  if (!r) co_return Fail(r.error());
  d.data.Extend(r->n);
  d.addr = std::move(r->addr);
  co_return d;
}

}  // namespace orvane::net
