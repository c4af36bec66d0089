// An inbound type added from outside the listener package, the way a new protocol adds itself:
// its option record, its listener and one registration, handed to the root in its table. The
// configuration then knows its word, the listener registry runs it and reconciles it like the
// built-in ones, and a table without the registration still refuses the word.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "core/root/engine_root.h"
#include "listener/inbound/inbound.h"
#include "listener/inbound/types.h"
#include "listener/listener.h"
#include "listener/listener_testing.h"
#include "listener/stream/stream.h"
#include "log/log_testing.h"

namespace velora::core {
namespace {

namespace inbound = orvane::listener::inbound;
namespace S = orvane::structure;
using orvane::Result;
using orvane::Status;

// "greet": answers every connection with its greeting and closes it.
struct GreetOption {
  inbound::BaseOption base;
  std::string greeting;
  static const S::Fields& StructureFields() {
    static const S::Fields f = {
        S::Embed<&GreetOption::base>("BaseOption"),
        S::Field<&GreetOption::greeting>("Greeting", R"(inbound:"greeting,omitempty")"),
    };
    return f;
  }
};
std::string OptionToString(const GreetOption& o) {
  orvane::jsonw::Writer w;
  w.BeginObject();
  o.base.WriteJSON(w);
  w.Key("Greeting").String(o.greeting);
  w.EndObject();
  return w.Take();
}

orvane::listener::stream::Handler Greeter(std::string greeting) {
  return [greeting](orvane::net::ConnPtr conn, orvane::constant::TunnelPtr,
                    orvane::listener::auth::AuthStorePtr,
                    const orvane::adapter::inbound::Additions&) -> orvane::net::Task<void> {
    (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(greeting.data()),
                                         greeting.size()));
    (void)conn->Close();
  };
}

class GreetListener final : public inbound::Base {
 public:
  static Result<std::shared_ptr<GreetListener>> New(std::shared_ptr<GreetOption> o) {
    auto parsed = Parse(o->base);
    if (!parsed) return orvane::Fail(parsed.error());
    auto c = std::make_shared<inbound::Config<GreetOption>>(o);
    return std::shared_ptr<GreetListener>(
        new GreetListener(std::move(o), std::move(c), parsed->first, std::move(parsed->second)));
  }
  ~GreetListener() override { (void)Close(); }
  std::string Address() const override {
    std::vector<std::string> parts;
    for (const auto& l : streams_) parts.push_back(l->Address());
    return inbound::JoinComma(parts);
  }
  Status Close() override {
    for (const auto& l : streams_) (void)l->Close();
    streams_.clear();
    return orvane::Ok();
  }
  orvane::constant::InboundConfigPtr Config() const override { return config_; }
  Status Listen(orvane::constant::TunnelPtr tunnel) override {
    if (auto st = CheckAttached(); !st) return st;
    for (const auto& addr : Addresses()) {
      auto l = orvane::listener::stream::Listener::New(
          env_, opt_->base.ListenConfig(env_.settings, env_.clock), {.enable = true, .listen = addr}, tunnel,
          opt_->base.Additions(), "DEFAULT-GREET", Greeter(opt_->greeting));
      if (!l) return orvane::Fail(l.error());
      streams_.push_back(*l);
    }
    return orvane::Ok();
  }

 private:
  GreetListener(std::shared_ptr<GreetOption> o, orvane::constant::InboundConfigPtr c,
                orvane::netip::Addr a, orvane::utils::IntRanges<uint16_t> p)
      : Base(&o->base, a, std::move(p)), opt_(std::move(o)), config_(std::move(c)) {}
  std::shared_ptr<GreetOption> opt_;
  orvane::constant::InboundConfigPtr config_;
  std::vector<orvane::listener::stream::ListenerPtr> streams_;
};

// The protocol's one registration: the word of `listeners` and a fixed key of its own.
void RegisterGreet(inbound::InboundTypes& types) {
  inbound::AddListener(types, "greet", GreetOption{.greeting = "hello"}, &GreetListener::New);
  types.AddServer("greet-port", "greet", [] {
    return inbound::NewPortSlot({
        .open = [](const inbound::SlotContext& ctx, const std::string& addr,
                   const orvane::constant::TunnelPtr& tunnel) -> Result<inbound::PortServer> {
          auto l = orvane::listener::stream::Listener::New(
              ctx.env, ctx.lc, {.enable = true, .listen = addr}, tunnel, {}, "DEFAULT-GREET",
              Greeter("fixed"));
          if (!l) return orvane::Fail(l.error());
          return inbound::PortServer{.raw_address = (*l)->RawAddress(),
                                     .address = (*l)->Address(),
                                     .socket = (*l)->NativeHandle(),
                                     .close = [l = *l] { (void)l->Close(); }};
        },
        .start_error = "Start Greet server error: %s",
        .listening = "Greet listening at: %s",
    });
  });
}

template <class T>
T OnControl(EngineRoot& root, Task<T> task) {
  return boost::asio::co_spawn(root.Runtime().Control().GetExecutor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

struct Home {
  std::filesystem::path dir;
  explicit Home(const std::string& config_yaml) {
    char tmpl[] = "/tmp/inbound-types-test-XXXXXX";
    dir = mkdtemp(tmpl);
    Write(config_yaml);
  }
  ~Home() { std::filesystem::remove_all(dir); }
  void Write(const std::string& text) const { std::ofstream(dir / "config.yaml") << text; }
};

// Everything 127.0.0.1:port sends before it closes; empty when nothing listens.
std::string ReadFrom(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[256];
    for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

EngineRoot::Options RootWith(inbound::InboundTypesPtr types) {
  return {.workers = 1,
          .blocking = 1,
          .clock = std::make_shared<orvane::clock::ManualClock>(),
          .inbound_types = std::move(types)};
}

TEST(InboundTypes, AProtocolRegisteredOutsideTheListenersRunsThroughTheEngine) {
  auto types = std::make_shared<inbound::InboundTypes>(*orvane::listener::BuiltinTypes());
  RegisterGreet(*types);
  EngineRoot root(RootWith(types));
  const std::string profile =
      "listeners:\n"
      "  - {name: hi, type: greet, listen: 127.0.0.1, greeting: GREETING}\n"
      "  - {name: own, type: socks, listen: 127.0.0.1}\n";
  Home home(profile);
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetHomeDir(home.dir.string())));
  ASSERT_TRUE(OnControl(root, root.GetEngine().SetupConfig({})));
  ASSERT_TRUE(OnControl(root, root.GetEngine().StartListeners()));

  auto named = root.Listeners().NamedListeners();
  ASSERT_EQ(named.size(), 2u);
  const int hi = PortOf(named["hi"]);
  EXPECT_EQ(ReadFrom(hi), "GREETING");
  // The built-in types of the same table still run.
  EXPECT_TRUE(orvane::listener::testing::AcceptsOnLoopback(PortOf(named["own"])));

  // The record compares like a built-in one: the same profile keeps the listener, a changed
  // greeting replaces it.
  auto st = OnControl(root, root.GetEngine().SetupConfig({}));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(root.Listeners().NamedListeners()["hi"], named["hi"]);
  home.Write("listeners:\n  - {name: hi, type: greet, listen: 127.0.0.1}\n");
  st = OnControl(root, root.GetEngine().SetupConfig({}));
  ASSERT_TRUE(st) << st.error().Text();
  const int next = PortOf(root.Listeners().NamedListeners()["hi"]);
  EXPECT_EQ(ReadFrom(next), "hello");  // the registered default
  EXPECT_EQ(ReadFrom(hi), next == hi ? "hello" : "");

  // The table is the root's own: the built-in table does not know the word.
  auto refused = orvane::listener::BuiltinTypes()->Parse(
      boost::json::parse(R"({"type":"greet","name":"x"})").as_object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupport proxy type: greet");
}

TEST(InboundTypes, ARegisteredFixedKeyIsReconciledWithTheBuiltInSlots) {
  auto types = std::make_shared<inbound::InboundTypes>(*orvane::listener::BuiltinTypes());
  RegisterGreet(*types);
  EngineRoot root(RootWith(types));
  ASSERT_TRUE(OnControl(root, root.GetEngine().StartListeners()));
  orvane::log::testing::LogRecorder rec;

  InboundConfig c;
  c.lan_allowed_ips = {*orvane::netip::ParsePrefix("127.0.0.0/8")};
  c.servers["greet-port"] = 0;
  root.ApplyInbound(c);  // port 0: nothing opens
  EXPECT_EQ(root.Listeners().SocketOf("greet"), -1);

  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    ::close(fd);

    c.servers["greet-port"] = port;
    root.ApplyInbound(c);
    const int socket = root.Listeners().SocketOf("greet");
    if (socket < 0) continue;  // taken meanwhile: again
    EXPECT_EQ(ReadFrom(port), "fixed");
    EXPECT_TRUE(rec.WaitFor("Greet listening at: 127.0.0.1:" + std::to_string(port)));
    // The same value keeps the socket; the fixed ports of the profile are not reported for it.
    root.ApplyInbound(c);
    EXPECT_EQ(root.Listeners().SocketOf("greet"), socket);
    EXPECT_EQ(root.Listeners().GetPorts(), orvane::listener::Ports{});
    // Stopping closes it with the built-in slots.
    ASSERT_TRUE(OnControl(root, root.GetEngine().StopListeners()));
    EXPECT_EQ(root.Listeners().SocketOf("greet"), -1);
    EXPECT_EQ(ReadFrom(port), "");
    return;
  }
  FAIL() << "no free loopback port held still";
}

}  // namespace
}  // namespace velora::core
