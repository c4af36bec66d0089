#include "component/dialer/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::component::dialer {
namespace {

// A change of several settings is seen whole: readers never meet a mark without its interface.
TEST(DialSettings, ReadersSeeWholeChanges) {
  Settings s;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto snap = s.Load();
        if (snap->routing_mark == 0 && snap->default_interface.empty()) continue;
        if (snap->default_interface != "if" + std::to_string(snap->routing_mark)) ++torn;
        ++seen;
      }
    });
  }
  for (int n = 1; n <= 2000; ++n) {
    s.Update([n](DialSettings& d) {
      d.routing_mark = n;
      d.default_interface = "if" + std::to_string(n);
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s.DefaultRoutingMark(), 2000);
  EXPECT_EQ(s.DefaultInterface(), "if2000");
}

class NamedFinder final : public InterfaceFinder {
 public:
  std::string FindInterfaceName(const netip::Addr&) override { return "eth9"; }
};

// Installing and removing the default interface finder only changes a matching holder, and an
// old snapshot keeps what it held.
TEST(DialSettings, FinderInstallAndRemove) {
  Settings s;
  auto a = std::make_shared<NamedFinder>(), b = std::make_shared<NamedFinder>();
  EXPECT_TRUE(s.InstallDefaultInterfaceFinder(a));
  auto before = s.Load();
  EXPECT_FALSE(s.InstallDefaultInterfaceFinder(b)) << "one is installed already";
  EXPECT_FALSE(s.RemoveDefaultInterfaceFinder(b)) << "b is not the one installed";
  EXPECT_TRUE(s.RemoveDefaultInterfaceFinder(a));
  EXPECT_EQ(s.DefaultInterfaceFinder(), nullptr);
  EXPECT_EQ(before->interface_finder, a);
  s.SetTcpConcurrent(true);
  EXPECT_TRUE(s.TcpConcurrent());
  EXPECT_FALSE(before->tcp_concurrent);
}

}  // namespace
}  // namespace orvane::component::dialer
