// The pipe transport and its binding on a scripted pipe library and a manual clock.
#include "app/corelink/desktop/transport.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::runSync;

// Collects the events from its construction on, so it has to be made before open() to catch the
// ready event. The cast is unchecked: the source must be an IPCCoreTransport.
struct Events {
  explicit Events(QObject* source) {
    QObject::connect(static_cast<IPCCoreTransport*>(source), &IPCCoreTransport::events, &ctx,
                     [this](const DesktopTransportEvent& e) { all.push_back(e); });
  }
  QObject ctx;
  std::vector<DesktopTransportEvent> all;
};

// Each row sends one connected frame to a fresh transport and checks both the event and what a
// later waitUntilConnected answers.
TEST(IPCCoreTransport, ConnectedFramesAndTheirPids) {
  struct Case {
    QByteArray payload;
    bool fails;
    std::optional<quint32> pid;
  };
  QByteArray pid7(4, '\0');
  qToLittleEndian<quint32>(7, pid7.data());
  // In order: the bytes 07 00 00 00 give pid 7, an empty payload connects without a pid, four zero
  // bytes fail because a pid of 0 is refused, and two bytes fail by their length.
  const Case cases[] = {
      {pid7, false, 7u},
      {QByteArray(), false, std::nullopt},
      {QByteArray(4, '\0'), true, std::nullopt},
      {QByteArray(2, '\1'), true, std::nullopt},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    FakeNativeBridge bridge;
    auto t = std::make_shared<IPCCoreTransport>("p", bridge, clock);
    Events ev(t.get());
    runSync(t->open());
    bridge.push(kIpcConnected, c.payload);
    drain();
    // Index 0 is the ready event from opening; index 1 is the outcome of the connected frame.
    ASSERT_EQ(ev.all.size(), 2u);
    if (c.fails) {
      EXPECT_EQ(t->state(), DesktopTransportState::failed);
      EXPECT_EQ(ev.all[1].kind, DesktopTransportEvent::Kind::failed);
      EXPECT_EQ(errorText(ev.all[1].error), "Bad state: Invalid IPC connected frame");
      // The recorded failure answers a wait at once.
      EXPECT_THROW(runSync(t->waitUntilConnected(10s)), StateError);
    } else {
      EXPECT_EQ(t->state(), DesktopTransportState::connected);
      EXPECT_EQ(ev.all[1].kind, DesktopTransportEvent::Kind::connected);
      EXPECT_EQ(ev.all[1].pid, c.pid);
      EXPECT_EQ(ev.all[1].generation, 1);
      // A limit of zero is enough, because the stored connection is returned before any wait
      // begins.
      EXPECT_EQ(runSync(t->waitUntilConnected(0s)).pid, c.pid);
    }
  }
}

// Follows one transport through two connections and a close, counting events to show which frames
// have no effect.
TEST(IPCCoreTransport, DisconnectsGenerationsAndFramesAfterClose) {
  ManualClock clock;
  FakeNativeBridge bridge;
  auto t = std::make_shared<IPCCoreTransport>("p", bridge, clock);
  Events ev(t.get());
  std::vector<QByteArray> frames;
  QObject::connect(t.get(), &IPCCoreTransport::frame, &ev.ctx,
                   [&](const QByteArray& f) { frames.push_back(f); });
  runSync(t->open());
  bridge.push(kIpcDisconnected);  // no connection: nothing happens
  bridge.push(kIpcConnected);
  bridge.push(kIpcData, "{}");
  bridge.push(kIpcDisconnected);
  bridge.push(kIpcConnected);
  bridge.push(9);  // unknown kind: logged, ignored
  drain();
  // Ready, connected, disconnected, connected. The first disconnect and the unknown kind add
  // nothing, and the data frame goes out through the frame signal instead.
  ASSERT_EQ(ev.all.size(), 4u);
  EXPECT_EQ(ev.all[2].kind, DesktopTransportEvent::Kind::disconnected);
  // A disconnect carries the number of the connection it ends; the next connection gets 2.
  EXPECT_EQ(ev.all[2].generation, 1);
  EXPECT_EQ(ev.all[3].generation, 2);
  EXPECT_EQ(frames, std::vector<QByteArray>{"{}"});
  // A ready transport without a core still hands messages to the library.
  bridge.push(kIpcDisconnected);
  drain();
  runSync(t->send("x"));
  EXPECT_EQ(bridge.sent, std::vector<QByteArray>{"x"});
  runSync(t->close());
  EXPECT_EQ(bridge.stops, 1);
  // The count is taken after the close, so any event from the frame pushed next would show as a
  // difference.
  const size_t seen = ev.all.size();
  bridge.push(kIpcConnected);
  drain();
  EXPECT_EQ(ev.all.size(), seen);
  EXPECT_THROW(runSync(t->send("y")), StateError);
  // open() checks for the closed state before it looks at the stored opening, so it fails even
  // though the first opening succeeded.
  EXPECT_THROW(runSync(t->open()), StateError);
}

TEST(IPCCoreTransport, ATimedOutOpeningIsNotRepeatedAndAnEndedStreamFails) {
  ManualClock clock;
  FakeNativeBridge bridge;
  // The server starts but sends no ready frame, which leaves the time limit as the only way for
  // the opening to end.
  bridge.readyOnStart = false;
  auto t = std::make_shared<IPCCoreTransport>("p", bridge, clock);
  auto first = t->open();
  drain();
  // Exactly kOpenLimit, the default that applies because the constructor got no limit.
  clock.advance(10s);
  drain();
  ASSERT_TRUE(first.hasError());
  EXPECT_EQ(t->state(), DesktopTransportState::failed);
  auto second = t->open();
  drain();
  // The same future comes back, failure included, and the single start below shows that the
  // library was not asked again.
  EXPECT_TRUE(second == first);
  EXPECT_EQ(bridge.starts.size(), 1u);

  FakeNativeBridge other;
  auto u = std::make_shared<IPCCoreTransport>("q", other, clock);
  Events ev(u.get());
  runSync(u->open());
  other.push(kIpcConnected);
  other.endStream();
  drain();
  // Ready, connected, disconnected, failed: the end of the stream first closes the open connection
  // and then records the failure.
  ASSERT_EQ(ev.all.size(), 4u);
  EXPECT_EQ(ev.all[2].kind, DesktopTransportEvent::Kind::disconnected);
  EXPECT_EQ(ev.all[3].kind, DesktopTransportEvent::Kind::failed);
  EXPECT_EQ(errorText(ev.all[3].error), "Bad state: IPC server stopped unexpectedly");
}

// Swaps the transport under a connected listener and checks the order of notice and stop, then
// that the same listener goes on with the new transport.
TEST(DesktopCoreTransportBinding, ReplacingAConnectedTransportTellsListenersFirst) {
  ManualClock clock;
  FakeNativeBridge bridge;
  DesktopCoreTransportBinding binding(std::make_shared<IPCCoreTransport>("p", bridge, clock));
  std::vector<std::string> seen;
  QObject ctx;
  QObject::connect(
      &binding, &DesktopCoreTransportBinding::events, &ctx, [&](const DesktopTransportEvent& e) {
        // The number of stops is read at the moment of the event; 0 proves that the listener was
        // told before the old server was stopped.
        seen.push_back(e.kind == DesktopTransportEvent::Kind::failed
                           ? errorText(e.error) +
                                 " (stops so far: " + std::to_string(bridge.stops) + ")"
                           : "other");
      });
  runSync(binding.open());
  bridge.push(kIpcConnected);
  drain();
  runSync(binding.replace(std::make_shared<IPCCoreTransport>("p", bridge, clock)));
  EXPECT_EQ(seen.back(), "Bad state: Connected IPC transport was replaced (stops so far: 0)");
  EXPECT_EQ(bridge.stops, 1);
  // replace() does not open the new transport, so the binding reports it as idle until the open()
  // below.
  EXPECT_EQ(binding.state(), DesktopTransportState::idle);
  // Events of the new transport reach the same listeners.
  runSync(binding.open());
  EXPECT_EQ(seen.size(), 4u);  // ready, connected, replaced, ready again
  runSync(binding.close());
  // After close() the binding refuses a new transport and throws before it touches the current
  // one.
  EXPECT_THROW(runSync(binding.replace(std::make_shared<IPCCoreTransport>("p", bridge, clock))),
               StateError);
}

}  // namespace
}  // namespace velora::app
