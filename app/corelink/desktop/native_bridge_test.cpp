// The Linux pipe server against real peers: platform/pipe's dialer and the real VeloraCore.
#include "app/corelink/desktop/native_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QtEndian>
#include <cstring>
#include <thread>

#include "app/corelink/testing/app_testing.h"
#include "platform/pipe/pipe.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Collects what one stream emits, in arrival order. The handlers capture `this`, so the object
// must stay where it was built; the QObject member rules out copying it. Frames arrive
// asynchronously, so a recorder attached right after restartIpcServer returns, before the event
// loop runs again, misses none.
struct Recorder {
  explicit Recorder(const IpcFrameStreamPtr& s) {
    QObject::connect(s.get(), &IpcFrameStream::frame, &ctx,
                     [this](const QByteArray& f) { frames.push_back(f); });
    QObject::connect(s.get(), &IpcFrameStream::finished, &ctx, [this] { finished = true; });
  }
  QObject ctx;  // disconnects the handlers with the recorder
  std::vector<QByteArray> frames;
  bool finished = false;
  // Reads the first byte of each frame, so it needs frames that are not empty.
  std::vector<quint8> kinds() const {
    std::vector<quint8> k;
    for (auto& f : frames) k.push_back(static_cast<quint8>(f[0]));
    return k;
  }
};

// The process id keeps test processes running side by side apart, the counter keeps the tests
// within one process apart: process 4711 gets names ending in _4711_1, then _4711_2.
QString uniquePipe() {
  static int n = 0;
  return QString("\\\\.\\pipe\\VeloraAppCoreTest_%1_%2").arg(::getpid()).arg(++n);
}

// `len` replaces the true payload size in the header, so a test can announce bytes that follow in
// a later write or never come. The ASSERT macros return from this helper only; the calling test
// goes on after a failure.
void writeFrame(platform::PipeConn& c, std::string_view payload, std::optional<uint32_t> len = {}) {
  uint8_t h[4];
  qToLittleEndian<quint32>(len.value_or(static_cast<uint32_t>(payload.size())), h);
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(h, 4)));
  if (!payload.empty()) {
    ASSERT_TRUE(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                 payload.size())));
  }
}

TEST(LinuxNativeBridge, ServesTheMappedPipeWithThePeersPidAndFramesBothWays) {
  LinuxNativeBridge bridge;
  const QString name = uniquePipe();
  auto stream = bridge.restartIpcServer(name);
  Recorder rec(stream);
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 1; }));
  EXPECT_EQ(rec.kinds(), std::vector<quint8>{kIpcReady});

  // The dialer of the core (same name mapping) connects from this process.
  platform::PipeConnPtr conn;
  // join() blocks this thread's event loop, so the dial has to complete before the bridge has
  // handled the connection. The Connected frame comes once waitUntil lets events run.
  std::thread dial([&] {
    auto c = platform::DialPipe(orvane::clock::System(), name.toStdString());
    if (c) conn = *c;
  });
  dial.join();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 2; }));
  QByteArray connected = rec.frames[1];
  // One kind byte plus the four bytes of the process id.
  ASSERT_EQ(connected.size(), 5);
  EXPECT_EQ(connected[0], char(kIpcConnected));
  EXPECT_EQ(qFromLittleEndian<quint32>(connected.constData() + 1), quint32(::getpid()));

  // Two frames in one write, the second split across writes.
  writeFrame(*conn, R"({"a":1})");
  // Sends a header that announces two bytes and no payload; the next write supplies them. The
  // bridge must hold the incomplete frame until then.
  writeFrame(*conn, "", 2);
  ASSERT_TRUE(conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{}"), 2)));
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 4; }));
  EXPECT_EQ(rec.frames[2], QByteArray("\x03{\"a\":1}"));
  EXPECT_EQ(rec.frames[3], QByteArray("\x03{}"));

  testing::runSync(spawn(bridge.sendIpcMessage("hello")));
  // Four header bytes plus the five of "hello".
  uint8_t buf[9];
  std::atomic<size_t> got = 0;
  // Read blocks, so it runs on its own thread while waitUntil keeps the event loop turning for the
  // bridge's socket. `got` is atomic because both threads use it.
  std::thread reader([&] {
    while (got < sizeof(buf)) {
      auto n = conn->Read(std::span<uint8_t>(buf + got, sizeof(buf) - got));
      if (!n) return;
      got += *n;
    }
  });
  EXPECT_TRUE(waitUntil([&] { return got == sizeof(buf); }));
  reader.join();
  EXPECT_EQ(qFromLittleEndian<quint32>(buf), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 4), 5), "hello");

  conn->Close();
  conn.reset();
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 5; }));
  EXPECT_EQ(rec.frames[4], QByteArray(1, char(kIpcDisconnected)));

  testing::runSync(spawn(bridge.stopIpcServer()));
  ASSERT_TRUE(waitUntil([&] { return rec.finished; }));
}

TEST(LinuxNativeBridge, AFrameOverTheLimitIsAnErrorAndDropsTheConnection) {
  LinuxNativeBridge bridge;
  const QString name = uniquePipe();
  auto stream = bridge.restartIpcServer(name);
  Recorder rec(stream);
  auto conn = platform::DialPipe(orvane::clock::System(), name.toStdString());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 2; }));
  // The limit itself passes (only its header is sent); one byte more is refused.
  writeFrame(**conn, "", kMaxIpcPayload + 1);
  // Ready and Connected, then the Error and the Disconnected that the oversized header causes. No
  // payload was written, so the announced length alone leads to the refusal.
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 4; }));
  EXPECT_EQ(rec.frames[2][0], char(kIpcError));
  EXPECT_TRUE(rec.frames[2].contains("67108865"));
  EXPECT_EQ(rec.frames[3], QByteArray(1, char(kIpcDisconnected)));
  uint8_t b;
  // A failing read shows that the bridge closed its end, not just that it reported a disconnect.
  EXPECT_FALSE((*conn)->Read(std::span<uint8_t>(&b, 1)));
}

TEST(LinuxNativeBridge, ATakenNameFailsOnTheStreamAndSendWithoutPeerFails) {
  LinuxNativeBridge first, second;
  const QString name = uniquePipe();
  Recorder a(first.restartIpcServer(name));
  Recorder b(second.restartIpcServer(name));
  // Both outcomes arrive as frames: the first bridge holds the name and reports Ready, while the
  // second gets one Error frame and no exception from the call.
  ASSERT_TRUE(waitUntil([&] { return !a.frames.empty() && !b.frames.empty(); }));
  EXPECT_EQ(a.kinds(), std::vector<quint8>{kIpcReady});
  ASSERT_EQ(b.kinds(), std::vector<quint8>{kIpcError});
  EXPECT_TRUE(b.frames[0].contains("unable to serve"));
  // Nobody has dialled the first bridge, so the message has no receiver and the send fails instead
  // of waiting for one.
  EXPECT_THROW(testing::runSync(spawn(first.sendIpcMessage("x"))), NativeError);
}

// Any local user can connect to an abstract socket. Another user's process that connects first is
// closed at once, is never announced, and leaves the slot to the user's own core.
TEST(LinuxNativeBridge, APeerOfAnotherUserIsClosedWithoutTakingTheSlot) {
  testing::SecondUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  LinuxNativeBridge bridge;
  const QString name = uniquePipe();
  Recorder rec(bridge.restartIpcServer(name));
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() == 1; }));
  const std::string socketName = platform::PipeSocketName(name.toStdString());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An abstract address starts with a zero byte, left by the initializer, so the name is copied
  // from the second byte on.
  std::memcpy(sa.sun_path + 1, socketName.data(), socketName.size());
  // The length must be exact: abstract names have no terminator and each byte counted belongs to
  // the name. Passing sizeof(sa) would name another socket, padded with zeros.
  const socklen_t saLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  // Reports 'C' once connected, then 'E' when the application's end closed the connection.
  testing::UserProcess intruder(user.uid(), user.gid(), [&](int report) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen) != 0) ::_exit(5);
    (void)!::write(report, "C", 1);
    char b;
    // Ends when read returns 0 or fails, which is how the closed connection shows on this side.
    while (::read(fd, &b, 1) > 0) {
    }
    (void)!::write(report, "E", 1);
  });
  ASSERT_EQ(intruder.nextReport(), 'C');
  EXPECT_EQ(intruder.nextReport(), 'E');

  auto conn = platform::DialPipe(orvane::clock::System(), name.toStdString());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waitUntil([&] { return rec.frames.size() >= 2; }));
  // Lets events still queued arrive before the exact comparison, so a surplus frame for the
  // refused peer would be caught.
  testing::drain();
  ASSERT_EQ(rec.kinds(), (std::vector<quint8>{kIpcReady, kIpcConnected}));
  EXPECT_EQ(qFromLittleEndian<quint32>(rec.frames[1].constData() + 1), quint32(::getpid()));
  testing::runSync(spawn(bridge.sendIpcMessage("hello")));
  uint8_t buf[9];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the whole frame is in.
  while (got < sizeof(buf)) {
    auto n = (*conn)->Read(std::span<uint8_t>(buf + got, sizeof(buf) - got));
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 4), 5), "hello");
}

}  // namespace
}  // namespace velora::app
