// The BBR sender's windowed best-of filters: a default (zero) sample means "no sample yet".
#pragma once

#include "transport/tuic/congestion_common/windowed_filter.h"

namespace orvane::transport::tuic::congestion_v2 {

using congestion_common::MaxCompare;

template <typename Sample, typename TimeT, typename Compare>
using WindowedFilter = congestion_common::WindowedFilter<Sample, TimeT, Compare,
                                                         congestion_common::DefaultSampleIsEmpty>;

template <typename Sample, typename TimeT>
using MaxFilter = WindowedFilter<Sample, TimeT, MaxCompare>;

}  // namespace orvane::transport::tuic::congestion_v2
