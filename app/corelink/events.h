// Events that the core pushes without being asked (log lines, delay results, new connections,
// provider loads, geo-data update progress), and the application's own crash events, delivered in
// order to every registered listener.
#pragma once

#include <QObject>
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core_records.h"

namespace velora::app {

namespace json = boost::json;

enum class CoreEventType { log, delay, request, loaded, crash, geoUpdate };
const char* coreEventTypeName(CoreEventType t);
std::optional<CoreEventType> coreEventTypeFromName(std::string_view name);

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  json::value data;

  bool operator==(const CoreEvent& o) const { return type == o.type && data == o.data; }
  // Fails (std::runtime_error) when the object is not an event.
  static CoreEvent fromJson(const json::value& v);
  json::value toJson() const;
  std::string toString() const;
};

// The result of a delay test (also the delay event).
struct Delay {
  std::string name;
  std::string url;
  std::optional<int64_t> value;

  bool operator==(const Delay&) const = default;
  static Delay fromJson(const json::value& v);
  json::value toJson() const;
};

struct GeoUpdate {
  std::string type;
  bool updating = false;
  bool skipped = false;
  std::optional<std::string> error;
  bool operator==(const GeoUpdate&) const = default;
  static GeoUpdate fromJson(const json::value& v);
};

// The events of one pushed call, in the order received; entries that are not objects are skipped,
// objects that are not events are logged and skipped.
std::vector<CoreEvent> coreEventsFromData(const json::value& arguments);

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const models::Log& log) {}
  virtual void onDelay(const Delay& delay) {}
  virtual void onRequest(const models::TrackerInfo& info) {}
  virtual void onLoaded(const std::string& providerName) {}
  virtual void onCrash(const std::string& message) {}
  virtual void onGeoUpdate(const GeoUpdate& update) {}
};

class CoreEventManager {
 public:
  CoreEventManager();
  ~CoreEventManager();

  // Queues the event; it is dispatched later, in queue order.
  void sendEvent(CoreEvent event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);

 private:
  void dispatch(const CoreEvent& event);
  std::shared_ptr<bool> alive_;
  std::vector<CoreEventListener*> listeners_;
};

}  // namespace velora::app
