/*
 * Runs an Executor through ApplyConfig and Shutdown and checks what that does to the objects it
 * was built with. Most cases take the set of parts from TestEngine, swap in the one they want to
 * watch, such as a trust pool, resolver front or cache file, and read it back after an apply.
 * Several apply more than once on the same Executor, because what carries over between profiles is
 * the point. In each case the TestEngine is declared before the Executor, so the raw tunnel and
 * DNS pointers outlive their user.
 */
#include "hub/executor/executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapter/outboundgroup/kinds.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/provider_testing.h"
#include "adapter/proxy.h"
#include "component/ca/ca.h"
#include "component/updater/updater_testing.h"
#include "constant/adapter_type.h"
#include "log/log_testing.h"
#include "adapter/adapter_testing.h"
#include "hub/executor/executor_testing.h"

namespace orvane::hub::executor {
namespace {

using testing::ScratchDir;
using testing::TestEngine;


TEST(ParseWithPath, ReportsMissingEmptyAndBadFiles) {
  ScratchDir d;
  config::ParseEnv env;
  env.clock = clock::System();
  auto missing = ParseWithPath((d.dir / "none.yaml").string(), env);
  ASSERT_FALSE(missing);
  // The check asks for the standard error code and not for a text, so the wording of the message
  // may change without breaking the case.
  EXPECT_TRUE(IsCode(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory)))
      << missing.error().Text();

  // A file of zero bytes is an error with its own text, not a configuration of defaults, and the
  // text carries the path exactly as it was passed in.
  auto empty_path = d.Write("empty.yaml", "");
  auto empty = ParseWithPath(empty_path, env);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "configuration file " + empty_path + " is empty");

  // The '[' is never closed, so the YAML itself cannot be parsed.
  auto bad = ParseWithPath(d.Write("bad.yaml", "mixed-port: [1\n"), env);
  EXPECT_FALSE(bad) << "the parser's error comes back";
}

// Authentication follows the configured users: none clears it silently, users install one and
// say so.
TEST(Executor, UsersSetOrClearTheLocalAuthentication) {
  log::testing::LogRecorder rec;
  auto store = listener::auth::NewStore();
  TestEngine e;
  auto deps = e.Parts();
  // Parts() makes a new store on each call, so the case puts in one that it can still reach after
  // the parts have been moved away.
  deps.auth = store;
  Executor ex(std::move(deps));
  config::Config cfg;
  // The checks below read log lines, so the profile asks for debug; the cases that apply a profile
  // and read no log use kSilent.
  cfg.general.log_level = log::LogLevel::kDebug;
  // User a is listed twice, with 1 and then 3. The entries are taken in order, so 3 replaces 1 and
  // the first pair no longer verifies.
  cfg.users = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  ex.ApplyConfig(cfg, false);
  auto auth = store->Authenticator();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->Verify("a", "3")) << "a later entry of the same user wins";
  EXPECT_FALSE(auth->Verify("a", "1"));
  EXPECT_TRUE(auth->Verify("b", "2"));
  EXPECT_EQ(rec.With("Authentication of local server updated").size(), 1u);

  cfg.users.clear();
  ex.ApplyConfig(cfg, true);
  // With no users the store must hold no authenticator at all, which is not the same as one with
  // an empty user table.
  EXPECT_FALSE(store->Authenticator());
  EXPECT_TRUE(rec.With("Authentication of local server updated").empty());
}

// Each apply rebuilds the trust pool: the configured certificates are added in order, a refused
// one is reported and skipped, and the next apply drops what the previous one added.
TEST(Executor, TrustsTheConfiguredCertificatesOnly) {
  namespace ca = component::ca;
  log::testing::LogRecorder rec;
  auto trust = std::make_shared<ca::TrustStore>();
  // Sizes are compared relative to this start value, so the case does not depend on how many roots
  // a new store holds.
  const size_t base = trust->Pool()->Size();
  auto one = ca::NewRandomTLSKeyPair("p256");
  auto two = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(one && two);
  // Asks for trust->Pool() on each call, since an apply may have put another pool in place. A pair
  // that cannot be parsed is reported as a failure of its own; a plain false would satisfy the
  // negative checks.
  auto trusted = [&trust](const ca::GeneratedKeyPair& g) {
    auto kp = ca::ParseKeyPair(g.cert_pem, g.key_pem);
    if (!kp) {
      ADD_FAILURE() << kp.error().Text();
      return false;
    }
    return bool(ca::VerifyChain(kp->chain, "", trust->Pool(), ca::Now(orvane::clock::System())));
  };
  // Without this check a true after the apply would not show that the apply caused it.
  EXPECT_FALSE(trusted(*one));

  TestEngine e;
  auto deps = e.Parts();
  deps.trust = trust;
  Executor ex(std::move(deps));
  config::Config cfg;
  cfg.general.log_level = log::LogLevel::kDebug;
  // The bad entry stands between two good ones: three entries must give base + 2, with both outer
  // certificates verified, which shows that a refusal does not stop the loop.
  cfg.tls.custom_trust_cert =
      std::vector<std::string>{one->cert_pem, "not a certificate", two->cert_pem};
  ex.ApplyConfig(cfg, false);
  EXPECT_EQ(trust->Pool()->Size(), base + 2);
  EXPECT_TRUE(trusted(*one));
  EXPECT_TRUE(trusted(*two));
  auto refused = rec.With("not a certificate\nadd error: ");
  ASSERT_EQ(refused.size(), 1u);

  // One certificate is left. A size of base + 1, and not base + 3, shows that the pool starts
  // again from its base instead of growing.
  cfg.tls.custom_trust_cert = std::vector<std::string>{two->cert_pem};
  ex.ApplyConfig(cfg, false);
  EXPECT_EQ(trust->Pool()->Size(), base + 1);
  EXPECT_FALSE(trusted(*one)) << "dropped with the configuration that added it";
  EXPECT_TRUE(trusted(*two));
}

// A select group whose members come from a compatible provider of fake proxies.
std::shared_ptr<adapter::outboundgroup::Selector> Group(
    const std::string& name, std::initializer_list<const char*> members) {
  namespace og = adapter::outboundgroup;
  std::vector<adapter::provider::testing::FakeProxyPtr> fakes;
  for (auto m : members)
    fakes.push_back(std::make_shared<adapter::provider::testing::FakeProxy>(m));
  auto list = adapter::provider::testing::AsProxies(fakes);
  auto hc = adapter::provider::HealthCheck::New(list, "", 0, 0, true, {}, clock::System());
  auto provider =
      *adapter::provider::NewCompatibleProvider(name, list, hc, {.clock = clock::System()});
  og::GroupCommonOption o;
  o.name = name;
  // The .invalid top-level domain is reserved, so this name cannot belong to a real host.
  o.url = "http://test.invalid/";
  // Handed to NewSelector apart from the provider, so it is not one of the named members.
  auto empty = std::make_shared<adapter::provider::testing::FakeProxy>(
      "COMPATIBLE", constant::AdapterType::kCompatible);
  og::GroupEnv env;
  env.clock = clock::System();
  env.outbound = adapter::outbound::testing::TestEnvironment();
  return *og::NewSelector(o, "", empty, {provider}, env);
}

// Stored choices come back for the groups they name when the profile keeps them; off, the
// groups keep their first member and the cache stops handing out choices.
TEST(Executor, RestoresStoredSelections) {
  ScratchDir d;
  auto file = std::make_shared<component::profile::cachefile::CacheFile>(
      component::profile::cachefile::CacheFile::Options{.path = (d.dir / "cache.db").string(), .clock = clock::System()});
  // g1 has a stored member, "missing" names a group that no profile here contains, and g3 below is
  // a group with nothing stored. The restore step has to cope with all three.
  file->SetSelected("g1", "b");
  file->SetSelected("missing", "a");
  TestEngine e;
  auto deps = e.Parts();
  // The lambda refers to the local file, so that has to be declared before the Executor and
  // outlive it.
  deps.cache = [&] { return file; };
  Executor ex(std::move(deps));
  // The true round comes first, so the false round also shows the cache file's switch being turned
  // off again. Groups are built anew in each round, so a choice restored in the first cannot leak
  // into the second.
  for (bool store : {true, false}) {
    SCOPED_TRACE(store);
    auto g1 = Group("g1", {"a", "b"});
    auto g3 = Group("g3", {"a", "b"});
    config::Config cfg;
    cfg.general.log_level = log::LogLevel::kSilent;
    cfg.profile.store_selected = store;
    cfg.proxies["g1"] = adapter::NewProxy(g1, adapter::testing::TestProxyDeps());
    cfg.proxies["g3"] = adapter::NewProxy(g3, adapter::testing::TestProxyDeps());
    // A plain proxy sits in the same map, so the apply also meets an entry that has no choice to
    // restore.
    cfg.proxies["a"] = std::make_shared<adapter::provider::testing::FakeProxy>("a");
    ex.ApplyConfig(cfg, false);
    EXPECT_EQ(file->StoreSelected(), store);
    EXPECT_EQ(g1->Now(), store ? "b" : "a");
    EXPECT_EQ(g3->Now(), "a") << "no stored choice";
  }
  EXPECT_FALSE(file->SelectedMap()) << "the switch follows the last profile";
}

// Counts the resets of its pooled connections.
class CountingClient final : public dns::Client {
 public:
  std::string Address() const override { return "counting"; }
  dns::Task<Result<dns::Msg>> ExchangeContext(const context::Context&, const dns::Msg&) override {
    // The case counts resets only; a query sent through this client would get an error and no
    // answer.
    co_return Fail("not asked");
  }
  void ResetConnection() override { ++resets; }
  int resets = 0;
};

// Every apply ends with the default and the system resolvers dropping their pooled connections.
TEST(Executor, ResolversDropPooledConnections) {
  auto system_client = std::make_shared<CountingClient>();
  auto main_client = std::make_shared<CountingClient>();
  // One counting client per resolver: this one becomes the system resolver of the front, the other
  // is installed as Main. A reset that reaches only one of them shows up in the counts.
  auto system = std::make_shared<dns::Resolver>(dns::Resolver::Parts{.main = {system_client}, .clock = clock::System()});
  auto front = std::make_shared<dns::ResolverFront>(system, dns::testing::FrontOptions());
  dns::Resolvers installed;
  installed.Main = std::make_shared<dns::Resolver>(dns::Resolver::Parts{.main = {main_client}, .clock = clock::System()});
  front->Install(std::make_shared<const dns::Resolvers>(installed));
  TestEngine e;
  auto deps = e.Parts();
  deps.resolver = front;
  Executor ex(std::move(deps));
  config::Config cfg;
  cfg.general.log_level = log::LogLevel::kSilent;
  for (int i = 1; i <= 2; ++i) {
    ex.ApplyConfig(cfg, false);
    // Read right after ApplyConfig returns, so the resets must be finished by then and happen once
    // per apply: 1 after the first, 2 after the second.
    EXPECT_EQ(system_client->resets, i);
    EXPECT_EQ(main_client->resets, i);
  }
}

// The QUIC switches are set when a profile turns them on and stay on after a profile that does
// not; the IP4P conversion follows every profile, on or off.
TEST(Executor, ExperimentalSwitches) {
  auto front =
      std::make_shared<dns::ResolverFront>(
          std::make_shared<dns::Resolver>(dns::Resolver::Parts{.clock = clock::System()}),
          dns::testing::FrontOptions());
  auto quic = std::make_shared<QuicSwitches>();
  TestEngine e;
  auto deps = e.Parts();
  deps.resolver = front;
  deps.quic = quic;
  Executor ex(std::move(deps));
  const auto ip4p = netip::MustParseAddrPort("[2001::1f90:7f00:1]:443");
  // The first three flags are what a profile asks for, gso_on and ecn_on what the switches hold
  // afterwards. The rows depend on their order: row two asks for neither and still expects gso_on,
  // because row one set it.
  struct Case {
    bool gso, ecn, ip4p;
    bool gso_on, ecn_on;
    const char* dial;  // where a resolved proxy server address is dialled
  } cases[] = {
      {true, false, true, true, false, "127.0.0.1:8080"},
      {false, false, false, true, false, "[2001::1f90:7f00:1]:443"},
      {false, true, true, true, true, "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gso << c.ecn << c.ip4p);
    config::Config cfg;
    cfg.general.log_level = log::LogLevel::kSilent;
    cfg.experimental = {c.gso, c.ecn, c.ip4p};
    ex.ApplyConfig(cfg, false);
    EXPECT_EQ(quic->disable_gso.load(), c.gso_on);
    EXPECT_EQ(quic->disable_ecn.load(), c.ecn_on);
    EXPECT_EQ(front->LookupIP4P(ip4p).String(), c.dial);
  }
  // Nothing of it reaches the process environment.
  EXPECT_EQ(std::getenv("ORVANE_QUIC_DISABLE_GSO"), nullptr);
  EXPECT_EQ(std::getenv("ORVANE_QUIC_DISABLE_ECN"), nullptr);
}

// Once the tunnel serves the engine's own connections, the engine's HTTP requests dial into it.
TEST(Executor, EnginesOwnRequestsDialIntoTheTunnel) {
  TestEngine e;
  // Parts() hands over this same Settings object, so a dialer set by the Executor can be seen
  // through this pointer.
  auto http = e.http;
  Executor ex(e.Parts());
  EXPECT_FALSE(http->InnerDialer()) << "before the first apply requests dial directly";
  config::Config cfg;
  cfg.general.log_level = log::LogLevel::kSilent;
  ex.ApplyConfig(cfg, false);
  EXPECT_TRUE(http->InnerDialer());
}

// Each apply installs a dashboard updater made from the controller settings and lets it download
// into a missing or empty dashboard folder, waiting for it.
TEST(Executor, DashboardUpdaterFollowsTheControllerSettings) {
  namespace ut = component::updater::testing;
  ScratchDir home;
  // Grows over the whole case, so the fetches column below is a running total and not a count per
  // row.
  std::vector<std::string> fetched;
  // One file is enough to make the folder non-empty, which is what keeps row three from
  // downloading again.
  auto archive = ut::MakeArchive(false, {{ut::Entry::kFile, "index.html", "dashboard"}});
  component::updater::Fetch fetch = [&](const std::string& url,
                                        const component::updater::FetchOptions&) {
    fetched.push_back(url);
    component::http::Response r;
    r.status_code = 200;
    r.body = archive;
    return Result<component::http::Response>(std::move(r));
  };
  TestEngine e;
  auto deps = e.Parts();
  deps.ui_fetch = fetch;
  deps.home_dir = [&] { return home.dir.string(); };
  Executor ex(std::move(deps));
  EXPECT_FALSE(ex.UiUpdater());
  // ui, url and name go into the settings; path is the folder expected from them. An empty ui
  // still gives the path "ui" but fetches nothing. A name adds a subfolder, so dash/v2 is new and
  // is fetched although dash is filled.
  struct Case {
    const char *ui, *url, *name;
    std::string path;
    size_t fetches;
  } cases[] = {
      {"", "http://ui.test/a.tgz", "", (home.dir / "ui").string(), 0},  // no dashboard asked for
      {"dash", "http://ui.test/a.tgz", "", (home.dir / "dash").string(), 1},
      {"dash", "http://ui.test/b.tgz", "", (home.dir / "dash").string(), 1},  // already filled
      {"dash", "http://ui.test/c.tgz", "v2", (home.dir / "dash" / "v2").string(), 2},
  };
  // Holding the previous updater keeps its memory in use, so a new one cannot land on the same
  // address and make the inequality fail by chance.
  std::shared_ptr<component::updater::UIUpdater> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    config::Config cfg;
    cfg.general.log_level = log::LogLevel::kSilent;
    cfg.controller.external_ui = c.ui;
    cfg.controller.external_ui_url = c.url;
    cfg.controller.external_ui_name = c.name;
    ex.ApplyConfig(cfg, false);
    auto ui = ex.UiUpdater();
    ASSERT_TRUE(ui);
    EXPECT_NE(ui, previous) << "a new updater with every apply";
    previous = ui;
    EXPECT_EQ(ui->Path(), c.path);
    EXPECT_EQ(ui->URL(), c.url);
    EXPECT_EQ(fetched.size(), c.fetches);
  }
  // b.tgz is absent: a changed address alone does not cause a download into a filled folder.
  EXPECT_EQ(fetched, (std::vector<std::string>{"http://ui.test/a.tgz", "http://ui.test/c.tgz"}));
  std::ifstream in(home.dir / "dash" / "v2" / "index.html");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "dashboard");
}

// Without fake-IP pools there is no state to store: the last step only logs.
TEST(Executor, ShutdownWithoutFakeIPPoolsOnlyLogs) {
  log::testing::LogRecorder rec;
  // No profile is applied here, so the level is set directly to let the expected line through.
  log::SetLevel(log::LogLevel::kDebug);
  TestEngine e;
  Executor ex(e.Parts());
  ex.Shutdown();
  EXPECT_EQ(rec.With("Orvane shutting down").size(), 1u);
}

}  // namespace
}  // namespace orvane::hub::executor
