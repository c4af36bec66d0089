// The first BBR sender's windowed maximum over round trips. An entry at time 0 means "no sample
// yet": its round counter starts at 1 for its first sample.
#pragma once

#include <cstdint>

#include "transport/tuic/congestion_common/windowed_filter.h"

namespace orvane::transport::tuic::congestion {

template <typename Sample>
using WindowedFilter =
    congestion_common::WindowedFilter<Sample, int64_t, congestion_common::MaxCompare,
                                      congestion_common::ZeroTimeIsEmpty>;

}  // namespace orvane::transport::tuic::congestion
