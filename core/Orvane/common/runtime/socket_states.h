// Where the event loops keep their sockets' state.
#pragma once

#include <cstddef>

#include "common/runtime/runtime.h"

namespace orvane::runtime {

// Sets aside the per-socket state of per_worker sockets on each worker, made together now. A loop
// keeps the state of every socket it ever had open for reuse and never frees it, so states made
// during a burst stay scattered among the burst's short-lived memory and hold its heap pages
// resident after the burst is gone. States made up front sit side by side in memory made at
// start; sockets beyond the reserve work as before. Call before the workers open sockets.
void ReserveSocketStates(WorkerPool& workers, size_t per_worker);

// The engine's reserve, split over its workers: two sockets per proxied connection, so about
// 4,000 connections, about 1.5 MiB.
inline constexpr size_t kReservedSockets = 8192;

}  // namespace orvane::runtime
