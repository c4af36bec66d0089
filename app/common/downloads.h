// Default download addresses of the application: the four geo-data files it hands to the core
// unless the user set others. They live on one host, a setting of the build (build_settings.h),
// so that nothing is fetched from a third party unless the build or the user asks for it.
#pragma once

#include <string_view>

#include "app/common/build_settings.h"

namespace velora::common {

inline constexpr std::string_view kDownloadHost = VELORA_DOWNLOAD_HOST;

inline constexpr std::string_view kDefaultMmdbUrl = VELORA_DOWNLOAD_HOST "/geo/country.mmdb";
inline constexpr std::string_view kDefaultAsnUrl = VELORA_DOWNLOAD_HOST "/geo/asn.mmdb";
inline constexpr std::string_view kDefaultGeoIpUrl = VELORA_DOWNLOAD_HOST "/geo/geoip.dat";
inline constexpr std::string_view kDefaultGeoSiteUrl = VELORA_DOWNLOAD_HOST "/geo/geosite.dat";

}  // namespace velora::common
