#include "transport/tuic/v4/packet_conn.h"

#include "common/runtime/runtime.h"

namespace orvane::transport::tuic::v4 {

Task<Result<AssociationConn::Payload>> PacketConn::ReadPayload() {
  // A queue that ended under this read (the association was closed): the pipe is gone.
  auto raw = co_await NextCommand();
  if (!raw) co_return Fail(raw.error());
  Reader rd(*raw);
  auto p = v4::ReadPacket(rd);
  if (!p) co_return Fail(p.error());
  co_return Payload{std::move(p->data), std::move(p->addr)};
}

Task<Result<size_t>> PacketConn::Write(std::span<const uint8_t> b, Address to) {
  Packet p;
  p.assoc_id = o_.assoc_id;
  p.len = static_cast<uint16_t>(b.size());
  p.addr = std::move(to);
  p.data.assign(b.begin(), b.end());
  Bytes enc;
  enc.reserve(p.BytesLen());
  WritePacket(enc, p);
  co_return co_await SendPacket(enc, b.size());
}

// The client's steps run in order: the Dissociate is sent, its result reaches defer_conn, and only
// then is the association released. Sending takes a round on the connection's executor, so the
// first Close reports what it can know at once (a connection that has already ended cannot carry
// the Dissociate); a Dissociate that then cannot be sent becomes the closing result, which every
// later Close reports.
Status PacketConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    std::shared_ptr<PacketQueue> input = TakeInput();
    auto conn = o_.conn;
    auto defer = o_.defer_conn;
    auto release = std::exchange(o_.close_defer, nullptr);
    if (!input) {
      if (defer) defer(conn, Error());
      if (release) release();
      return;
    }
    input->Close();
    if (auto end = conn->Closed()) {
      const Error e = end->application ? quic::ErrApplicationClosed() : quic::ErrConnectionLost();
      close_result_->Set(Fail(e));
      if (defer) defer(conn, e);
      if (release) release();
      return;
    }
    Bytes b;
    WriteDissociate(b, o_.assoc_id);
    runtime::Spawn(
        conn->GetExecutor(),
        [conn, b = std::move(b), defer, release, result = close_result_]() -> Task<void> {
          auto s = co_await SendOnUniStream(*conn, b);
          if (!s) result->Set(Fail(s.error()));
          if (defer) defer(conn, s ? Error() : s.error());
          if (release) release();
        },
        "tuic dissociate");
  });
  return close_result_->Get();
}

}  // namespace orvane::transport::tuic::v4
