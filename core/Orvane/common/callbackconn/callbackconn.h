// Connection wrappers that tell their owner about one event without changing the connection:
// the outcome of the first write, or the first close.
#pragma once

#include <functional>

#include "constant/adapters.h"

namespace orvane::callbackconn {

// Calls callback with the result of the first Write or WriteBuffer (nil error on success), once,
// in the writing task, before that write returns to its caller. Writes may bypass the wrapper
// (WriterReplaceable) only after that.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn,
                                            std::function<void(const Error&)> callback);
// Runs close_func at the first Close (callers closing at the same time wait until it has run),
// then closes the wrapped connection; every Close returns the wrapped connection's result.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn,
                                                   std::function<void()> close_func);

}  // namespace orvane::callbackconn
