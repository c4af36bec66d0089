// The first BBR sender's windowed maximum over round trips. An entry at time 0 means "no sample
// yet": its round counter starts at 1 for its first sample.
#pragma once

#include <cstdint>

#include "transport/quic/congestion/bbr_common/windowed_filter.h"

namespace orvane::transport::quic::congestion::bbr1 {

template <typename Sample>
using WindowedFilter = bbr_common::WindowedFilter<Sample, int64_t, bbr_common::MaxCompare,
                                                  bbr_common::ZeroTimeIsEmpty>;

}  // namespace orvane::transport::quic::congestion::bbr1
