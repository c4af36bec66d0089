#include "app/providers/container.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/providers/state.h"

namespace velora::providers {
namespace {

// A derived container over an outside State, counting its builds and disposals.
struct Counted {
  State<int> source{1};
  int builds = 0;
  int disposals = 0;
  Provider<int> doubled;
  explicit Counted(Lifetime lifetime)
      : doubled(
            "doubledProvider",
            [this](Ref& r) {
              ++builds;
              r.onDispose([this] { ++disposals; });
              return r.watch(source) * 2;
            },
            lifetime) {}
};

TEST(ContainerTest, AutoDisposedContainersGoWithTheirLastReader) {
  struct Case {
    const char* name;
    Lifetime lifetime;
    // Reads the container in some way and answers what must still hold it afterwards.
    std::function<std::vector<Subscription>(Container&, Counted&)> readers;
    bool exists;
    int disposals;
  };
  const std::vector<Case> cases = {
      {"a plain read holds nothing", Lifetime::autoDispose,
       [](Container& c, Counted& k) {
         EXPECT_EQ(c.read(k.doubled), 2);
         return std::vector<Subscription>{};
       },
       false, 1},
      {"a kept-alive one stays after a read", Lifetime::keepAlive,
       [](Container& c, Counted& k) {
         EXPECT_EQ(c.read(k.doubled), 2);
         return std::vector<Subscription>{};
       },
       true, 0},
      {"one of two listeners closed", Lifetime::autoDispose,
       [](Container& c, Counted& k) {
         std::vector<Subscription> subs;
         subs.push_back(c.listen(k.doubled, [](int) {}));
         subs.push_back(c.listen(k.doubled, [](int) {}));
         subs.front().close();
         subs.erase(subs.begin());
         return subs;
       },
       true, 0},
      {"both listeners closed", Lifetime::autoDispose,
       [](Container& c, Counted& k) {
         auto a = c.listen(k.doubled, [](int) {});
         auto b = c.listen(k.doubled, [](int) {});
         return std::vector<Subscription>{};  // both dropped here
       },
       false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Counted k(tc.lifetime);
    Container c;
    auto held = tc.readers(c, k);
    EXPECT_EQ(c.exists(k.doubled), tc.exists);
    EXPECT_EQ(k.builds, 1);
    EXPECT_EQ(k.disposals, tc.disposals);
    // A disposed container no longer follows its outside source.
    EXPECT_EQ(k.source.watchers(), tc.exists ? 1u : 0u);
  }
}

TEST(ContainerTest, AnInputIsKeptWhileADependentWatchesItAndGoesWithIt) {
  Counted k(Lifetime::autoDispose);
  int plusBuilds = 0;
  Provider<int> plusOne("plusOneProvider", [&](Ref& r) {
    ++plusBuilds;
    return r.watch(k.doubled) + 1;
  });
  Container c;
  std::vector<int> seen;
  auto sub = c.listen(plusOne, [&](int v) { seen.push_back(v); });
  EXPECT_TRUE(c.exists(k.doubled));  // watched by plusOne
  k.source.set(5);
  EXPECT_EQ(seen, (std::vector<int>{11}));
  EXPECT_EQ(k.builds, 2);
  EXPECT_EQ(k.disposals, 1);  // the build before the rebuild is cleaned up
  sub.close();
  EXPECT_FALSE(c.exists(plusOne));
  EXPECT_FALSE(c.exists(k.doubled));
  EXPECT_EQ(k.disposals, 2);
  EXPECT_EQ(k.source.watchers(), 0u);
}

TEST(ContainerTest, FamilyMembersAreSharedByEqualArgumentsOnly) {
  std::map<std::pair<std::string, std::optional<std::string>>, int> builds;
  Family<std::string, std::pair<std::string, std::optional<std::string>>> family(
      "delayProvider", [&](Ref&, const auto& key) {
        ++builds[key];
        return key.first + "@" + key.second.value_or("-");
      });
  Container c;
  using K = std::pair<std::string, std::optional<std::string>>;
  const std::vector<K> keys = {{"a", std::nullopt}, {"a", "u"}, {"b", std::nullopt}, {"a", "u"}};
  std::vector<Subscription> subs;
  std::vector<std::string> values;
  for (const auto& key : keys) {
    subs.push_back(c.listen(family(key), [](const std::string&) {}));
    values.push_back(c.read(family(key)));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"a@-", "a@u", "b@-", "a@u"}));
  // The equal key ("a", "u") shares the first member: built once.
  EXPECT_EQ(builds, (std::map<K, int>{
                        {{"a", std::nullopt}, 1}, {{"a", "u"}, 1}, {{"b", std::nullopt}, 1}}));
  EXPECT_EQ(family.memberName({"a", "u"}), "delayProvider(a, u)");
  EXPECT_EQ(family.memberName({"a", std::nullopt}), "delayProvider(a, null)");

  // Closing one of the two readers of ("a", "u") keeps it; closing the other disposes it alone.
  subs[3].close();
  EXPECT_TRUE(c.exists(family({"a", "u"})));
  subs[1].close();
  EXPECT_FALSE(c.exists(family({"a", "u"})));
  EXPECT_TRUE(c.exists(family({"a", std::nullopt})));
  EXPECT_TRUE(c.exists(family({"b", std::nullopt})));
}

TEST(ContainerTest, AStateContainerBuiltAgainAfterDisposalStartsFresh) {
  enum class Tag { proxies, other };
  StateFamily<std::string, Tag> query("queryProvider", [](Ref&, Tag) { return std::string(); });
  Container c;
  {
    auto page = c.listen(query(Tag::proxies), [](const std::string&) {});
    c.set(query(Tag::proxies), "fast");
    EXPECT_EQ(c.read(query(Tag::proxies)), "fast");
    EXPECT_EQ(c.read(query(Tag::other)), "");  // another key is another container
  }
  EXPECT_FALSE(c.exists(query(Tag::proxies)));
  EXPECT_EQ(c.read(query(Tag::proxies)), "");

  // A write nobody holds is dropped with the container it made.
  c.set(query(Tag::proxies), "lost");
  EXPECT_EQ(c.read(query(Tag::proxies)), "");

  // A kept-alive state keeps its writes without readers.
  StateProvider<int> kept(
      "keptProvider", [](Ref&) { return 0; }, Lifetime::keepAlive);
  c.set(kept, 3);
  c.update(kept, [](const int& v) { return v + 1; });
  EXPECT_EQ(c.read(kept), 4);

  Provider<int> computed("computedProvider", [](Ref&) { return 0; });
  EXPECT_THROW(c.set(computed, 1), std::logic_error);
}

TEST(ContainerTest, ListenersAreToldOncePerChangeAndOnlyOfDifferentValues) {
  // A diamond: sum reads the source along two paths; a one-sided read of an intermediate value
  // would show a sum that never existed.
  State<int> source{1};
  Provider<int> twice("twiceProvider", [&](Ref& r) { return r.watch(source) * 2; });
  Provider<int> thrice("thriceProvider", [&](Ref& r) { return r.watch(source) * 3; });
  Provider<int> sum("sumProvider", [&](Ref& r) { return r.watch(twice) + r.watch(thrice); });
  Provider<bool> positive("positiveProvider", [&](Ref& r) { return r.watch(sum) > 0; });
  StateProvider<int> plain("plainProvider", [](Ref&) { return 0; });
  Container c;
  std::vector<int> sums;
  std::vector<bool> signs;
  std::vector<int> plains;
  auto a = c.listen(sum, [&](int v) { sums.push_back(v); });
  auto b = c.listen(positive, [&](bool v) { signs.push_back(v); });
  auto p = c.listen(plain, [&](int v) { plains.push_back(v); });

  source.set(2);
  EXPECT_EQ(sums, (std::vector<int>{10}));
  EXPECT_TRUE(signs.empty());  // still positive: an equal value tells nobody
  source.set(-1);
  EXPECT_EQ(sums, (std::vector<int>{10, -5}));
  EXPECT_EQ(signs, (std::vector<bool>{false}));
  source.set(-1);  // no change at the source
  c.set(plain, 0);
  EXPECT_TRUE(plains.empty());
  c.set(plain, 7);
  c.set(plain, 7);
  EXPECT_EQ(plains, (std::vector<int>{7}));
  EXPECT_EQ(sums.size(), 2u);

  // A listener that writes while being told: the write is settled before the outer call returns.
  auto chain = c.listen(plain, [&](int v) {
    if (v == 8) source.set(4);
  });
  c.set(plain, 8);
  EXPECT_EQ(sums.back(), 20);
}

TEST(ContainerTest, ACycleAndAReadFromAnotherThreadAreRefused) {
  Container c;
  std::function<int(Ref&)> toB;
  Provider<int> a("aProvider", [&](Ref& r) { return toB(r); });
  Provider<int> b("bProvider", [&](Ref& r) { return r.watch(a) + 1; });
  toB = [&](Ref& r) { return r.watch(b); };
  EXPECT_THROW(c.read(a), std::logic_error);
  EXPECT_FALSE(c.exists(a));
  EXPECT_FALSE(c.exists(b));

  StateProvider<int> s(
      "sProvider", [](Ref&) { return 1; }, Lifetime::keepAlive);
  EXPECT_EQ(c.read(s), 1);
  bool refused = false;
  std::thread t([&] {
    try {
      c.read(s);
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  t.join();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace velora::providers
