// Feeds arbitrary event payloads, as the core pushes them over its pipe, to the application's
// reading of them: the list of events, then each event's record as its listeners get it (log
// line, request, delay, geo update, loaded and crash texts). A record may be refused only with a
// std::exception (logged and dropped by the event manager), never crash; a delay that is read
// keeps the integer part of its number.
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/common/common.h"
#include "app/corelink/events.h"
#include "app/models/codec.h"
#include "app/models/core_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora;
  static const bool quiet = [] {
    common::setLogSink([](std::string_view, common::LogLevel) {});
    return true;
  }();
  (void)quiet;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return 0;
  for (const app::CoreEvent& event : app::coreEventsFromData(v)) {
    try {
      switch (event.type) {
        case app::CoreEventType::log:
          (void)models::Log::fromJson(event.data);
          break;
        case app::CoreEventType::request:
          (void)models::readRecord<models::TrackerInfo>(event.data);
          break;
        case app::CoreEventType::delay: {
          const app::Delay d = app::Delay::fromJson(event.data);
          const auto* raw = event.data.as_object().if_contains("value");
          if (d.value && raw && raw->is_double() &&
              static_cast<double>(*d.value) != std::trunc(raw->get_double())) {
            __builtin_trap();
          }
          break;
        }
        case app::CoreEventType::geoUpdate:
          (void)app::GeoUpdate::fromJson(event.data);
          break;
        case app::CoreEventType::loaded:
        case app::CoreEventType::crash:
          (void)event.data.is_string();
          break;
      }
    } catch (const std::exception&) {
      // Refused: the event manager logs it and drops the event.
    }
    (void)event.toString();
  }
  return 0;
}
