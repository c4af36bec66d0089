// The controller's side of a websocket: the server handshake and the frame writer. The
// controller only sends; what the client sends is read and dropped, and its end (or a failed
// write) ends the stream.
#pragma once

#include "common/context/context.h"
#include "hub/route/server.h"

namespace orvane::hub::route {

// A request whose Upgrade header is exactly "websocket".
bool IsWebsocketRequest(const Request& req);
// The handshake: a refused one has been answered and fails; otherwise the taken-over connection
// after the 101 answer.
Task<Result<net::ConnPtr>> WsUpgrade(Request& req, Response& res);
// One final frame, unmasked: header in one write, payload in a second.
Task<Status> WsWriteServerMessage(net::Conn& c, uint8_t opcode, std::string_view payload);
inline Task<Status> WsWriteServerText(net::Conn& c, std::string_view payload) {
  return WsWriteServerMessage(c, 1, payload);
}
// The frame header for a payload of n bytes.
std::string WsFrameHeader(uint8_t opcode, uint64_t n);
// Reads and drops what the peer sends until it goes away, then cancels: a stream that sends
// nothing still ends when its client leaves.
// For a websocket, a close frame from the peer ends the stream too.
void WatchPeer(const net::ConnPtr& c, context::CancelFunc cancel, bool websocket);

}  // namespace orvane::hub::route
