// The BBR sender's windowed best-of filters: a default (zero) sample means "no sample yet".
#pragma once

#include "transport/quic/congestion/bbr_common/windowed_filter.h"

namespace orvane::transport::quic::congestion::bbr {

using bbr_common::MaxCompare;

template <typename Sample, typename TimeT, typename Compare>
using WindowedFilter =
    bbr_common::WindowedFilter<Sample, TimeT, Compare, bbr_common::DefaultSampleIsEmpty>;

template <typename Sample, typename TimeT>
using MaxFilter = WindowedFilter<Sample, TimeT, MaxCompare>;

}  // namespace orvane::transport::quic::congestion::bbr
