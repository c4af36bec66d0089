// What a profile gives the zerotier outbound: arbitrary JSON as one proxy entry, decoded into its
// option record and checked with a scripted node library (nothing starts); and the raw bytes as a
// network identifier, node address, orbit, fallback mode, relay and state-object name. Every step
// must answer with a value or an error, never crash, and construction must write nothing.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/zerotier/zerotier.h"
#include "adapter/outbound/zerotier/zerotier_testing.h"
#include "constant/path/path.h"

namespace {

namespace ob = orvane::adapter::outbound;
namespace zt = orvane::adapter::outbound::zerotier;
namespace fs = std::filesystem;

// The home directory, removed when the run ends (it stays empty: construction writes nothing).
struct Home {
  fs::path path = fs::temp_directory_path() / ("zt-fuzz-" + std::to_string(::getpid()));
  Home() { fs::create_directories(path); }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::shared_ptr<ob::Environment>& Env() {
  static const Home home_dir;
  static const auto env = [] {
    auto e = ob::testing::TestEnvironment();
    const fs::path home = home_dir.path;
    e->paths = std::make_shared<orvane::constant::path::Record>(orvane::constant::path::PosixRules(),
                                                                home.string(), false, std::vector<std::string>{});
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zt::ParseNetworkID(text);
  (void)zt::ParseNodeAddress(text);
  (void)zt::ParseOrbit(text.substr(0, size / 2), text.substr(size / 2));
  (void)zt::ParseFallbackMode(text);
  zt::TransportSettings ts;
  ts.have_dialer = true;
  ts.relay = std::string(text);
  (void)zt::CheckTransportSettings(ts);
  zt::StateFS store("/nonexistent-zt-fuzz", "fuzz");
  if (auto p = store.PathOf(std::string(text)); p && p->rfind("/nonexistent-zt-fuzz/", 0) != 0) std::abort();

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return 0;
  auto o = ob::DecodeOption<ob::ZeroTierOption>(v.as_object(), {});
  if (!o) return 0;
  auto lib = std::make_shared<zt::testing::FakeLibrary>();
  auto z = ob::NewZeroTierWith(std::move(*o), Env(), lib);
  if (z) {
    (void)(*z)->StateDirectory();
    (void)(*z)->Close();
  }
  if (lib->NodeCount() != 0) std::abort();  // construction starts nothing
  return 0;
}
