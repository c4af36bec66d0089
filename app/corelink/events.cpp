/*
 * Turns the JSON that the core pushes into typed events and hands them to registered listeners. A
 * pushed payload goes through coreEventsFromData, which yields CoreEvent values whose data is
 * still raw JSON. sendEvent queues each one with post, and dispatch later parses the data for its
 * type and calls the matching listener method. Parsers throw std::runtime_error on bad input, and
 * the two loops, over entries and over listeners, catch it and log it so the remaining items still
 * get their turn.
 */
#include "app/corelink/events.h"

#include <algorithm>
#include <stdexcept>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"
#include "app/models/codec.h"

namespace velora::app {

using common::LogLevel;

namespace {

// Both name lookups read this one table. A new event type needs a row here, or it is written as
// "?" and its name is refused on input.
constexpr std::pair<CoreEventType, const char*> kNames[] = {
    {CoreEventType::log, "log"},         {CoreEventType::delay, "delay"},
    {CoreEventType::request, "request"}, {CoreEventType::loaded, "loaded"},
    {CoreEventType::crash, "crash"},     {CoreEventType::geoUpdate, "geoUpdate"},
};

// Returns a reference into v, so v must outlive it. The text in what only starts the error
// message.
const json::object& asObject(const json::value& v, const char* what) {
  if (!v.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
  return v.get_object();
}

std::string stringMember(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) throw std::runtime_error(std::string(key) + " is not a String");
  return std::string(v->get_string());
}

// An empty missing makes the member required. With a default, absent and null both give that
// default, but another kind still throws: for skipped, null reads as false and the number 1 is
// refused.
bool boolMember(const json::object& o, const char* key, std::optional<bool> missing) {
  const json::value* v = o.if_contains(key);
  if ((!v || v->is_null()) && missing) return *missing;
  if (!v || !v->is_bool()) throw std::runtime_error(std::string(key) + " is not a bool");
  return v->get_bool();
}

}  // namespace

const char* coreEventTypeName(CoreEventType t) {
  for (auto& [k, n] : kNames) {
    if (k == t) return n;
  }
  return "?";
}

std::optional<CoreEventType> coreEventTypeFromName(std::string_view name) {
  for (auto& [k, n] : kNames) {
    if (name == n) return k;
  }
  return std::nullopt;
}

CoreEvent CoreEvent::fromJson(const json::value& v) {
  const auto& o = asObject(v, "CoreEvent");
  const json::value* type = o.if_contains("type");
  if (!type || !type->is_string()) throw std::runtime_error("CoreEvent type is not a String");
  auto t = coreEventTypeFromName(type->get_string());
  if (!t) {
    throw std::runtime_error("unknown CoreEvent type: " + std::string(type->get_string()));
  }
  // Absent data becomes JSON null rather than an error here. Whether the type can do without data
  // is decided when dispatch parses it.
  const json::value* data = o.if_contains("data");
  return CoreEvent{*t, data ? *data : json::value()};
}

json::value CoreEvent::toJson() const {
  return json::object{{"type", coreEventTypeName(type)}, {"data", data}};
}

std::string CoreEvent::toString() const {
  return std::string("CoreEvent(type: ") + coreEventTypeName(type) +
         ", data: " + json::serialize(data) + ")";
}

Delay Delay::fromJson(const json::value& v) {
  const auto& o = asObject(v, "Delay");
  Delay d;
  d.name = stringMember(o, "name");
  d.url = stringMember(o, "url");
  // Absent and null both leave value empty, which means the test got no answer.
  if (const json::value* value = o.if_contains("value"); value && !value->is_null()) {
    if (!value->is_number()) throw std::runtime_error("value is not a number");
    // A fraction is cut and a number beyond the signed 64-bit range is refused: 40.9 reads as 40,
    // while 4e40 throws.
    auto n = models::Codec<int64_t>::read(*value);
    if (!n) throw std::runtime_error("value is out of range");
    d.value = *n;
  }
  return d;
}

json::value Delay::toJson() const {
  json::object o{{"name", name}, {"url", url}};
  // The key is written even without a value, as null, and fromJson reads that back as empty.
  o["value"] = value ? json::value(*value) : json::value(nullptr);
  return o;
}

GeoUpdate GeoUpdate::fromJson(const json::value& v) {
  const auto& o = asObject(v, "geoUpdate");
  GeoUpdate g;
  g.type = stringMember(o, "type");
  g.updating = boolMember(o, "updating", std::nullopt);
  g.skipped = boolMember(o, "skipped", false);
  if (const json::value* e = o.if_contains("error"); e && !e->is_null()) {
    if (!e->is_string()) throw std::runtime_error("error is not a String");
    g.error = std::string(e->get_string());
  }
  return g;
}

std::vector<CoreEvent> coreEventsFromData(const json::value& arguments) {
  std::vector<CoreEvent> events;
  auto take = [&](const json::value& entry) {
    if (!entry.is_object()) return;
    try {
      events.push_back(CoreEvent::fromJson(entry));
    } catch (const std::exception& e) {
      common::log(std::string("Unable to parse Core event: ") + e.what(), LogLevel::error);
    }
  };
  // An array holds several events. Anything else is tried as one single event.
  if (arguments.is_array()) {
    for (const auto& entry : arguments.get_array()) take(entry);
  } else {
    take(arguments);
  }
  return events;
}

CoreEventManager::CoreEventManager() : alive_(std::make_shared<bool>(true)) {}

CoreEventManager::~CoreEventManager() { *alive_ = false; }

void CoreEventManager::sendEvent(CoreEvent event) {
  // The closure can outlive the manager, so it holds its own share of the flag and reads it before
  // touching this. The flag is a plain bool, so the manager must be destroyed on the thread that
  // runs the posted work.
  post([this, alive = alive_, event = std::move(event)] {
    if (*alive) dispatch(event);
  });
}

// Adding a listener twice keeps one entry, so it gets each event once. The pointer is not owned;
// the listener must be removed before it is destroyed.
void CoreEventManager::addListener(CoreEventListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void CoreEventManager::removeListener(CoreEventListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void CoreEventManager::dispatch(const CoreEvent& event) {
  // Iterating over a copy lets a callback add or remove listeners. One removed during the round
  // still gets this event, so it must stay alive until the round ends.
  const auto listeners = listeners_;
  for (CoreEventListener* l : listeners) {
    // The data is parsed anew for each listener inside the try, so an exception from one does not
    // stop the next. A malformed event with three listeners gives three log lines.
    try {
      switch (event.type) {
        case CoreEventType::log: {
          asObject(event.data, "log");
          auto log = models::Log::fromJson(event.data);
          if (!log) throw std::runtime_error(log.error().Text());
          l->onLog(*log);
          break;
        }
        case CoreEventType::delay:
          l->onDelay(Delay::fromJson(event.data));
          break;
        case CoreEventType::request: {
          asObject(event.data, "request");
          auto info = models::readRecord<models::TrackerInfo>(event.data);
          if (!info) throw std::runtime_error(info.error().Text());
          l->onRequest(*info);
          break;
        }
        case CoreEventType::loaded:
          if (!event.data.is_string()) throw std::runtime_error("loaded is not a String");
          l->onLoaded(std::string(event.data.get_string()));
          break;
        case CoreEventType::crash:
          if (!event.data.is_string()) throw std::runtime_error("crash is not a String");
          l->onCrash(std::string(event.data.get_string()));
          break;
        case CoreEventType::geoUpdate:
          l->onGeoUpdate(GeoUpdate::fromJson(event.data));
          break;
      }
    } catch (const std::exception& e) {
      common::log(std::string("Unable to dispatch Core event ") + coreEventTypeName(event.type) +
                      ": " + e.what(),
                  LogLevel::error);
    }
  }
}

}  // namespace velora::app
