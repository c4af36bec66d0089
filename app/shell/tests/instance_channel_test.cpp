// The single-instance channel: a second start reaches the running instance, which is asked to
// show its window once per start; nothing answers where no instance listens; a socket left by an
// instance that ended abruptly does not stop the next one from listening.
#include "app/shell/instance_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <future>

namespace {

using velora::ui::InstanceChannel;

// askToShow blocks, so it runs on a thread while this one serves the channel's event loop.
bool askWhileServing(const QString& path, int timeoutMs) {
  auto asked = std::async(std::launch::async, [&] { return InstanceChannel::askToShow(path, timeoutMs); });
  while (asked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    QCoreApplication::processEvents();
  }
  return asked.get();
}

TEST(InstanceChannelTest, ASecondStartAsksTheRunningInstanceToShowItsWindow) {
  QTemporaryDir dir;
  const QString path = dir.filePath("a.sock");
  // A file left behind where the socket goes (an instance that was killed).
  ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
  InstanceChannel channel;
  ASSERT_TRUE(channel.listen(path));
  int shown = 0;
  QObject::connect(&channel, &InstanceChannel::showRequested, [&] { ++shown; });
  EXPECT_TRUE(askWhileServing(path, 5000));
  EXPECT_TRUE(askWhileServing(path, 5000));
  EXPECT_EQ(shown, 2);

  // Something else than the request is not taken for one.
  QLocalSocket other;
  other.connectToServer(path);
  ASSERT_TRUE(other.waitForConnected(2000));
  other.write("hide\n");
  other.flush();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 300) QCoreApplication::processEvents();
  EXPECT_EQ(shown, 2);
}

TEST(InstanceChannelTest, NobodyListeningIsNoAnswerWithinTheTime) {
  QTemporaryDir dir;
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(InstanceChannel::askToShow(dir.filePath("none.sock"), 300));
  EXPECT_LT(t.elapsed(), 3000);
}

TEST(InstanceChannelTest, TheSocketIsNamedAfterTheDataDirectory) {
  const QString a = InstanceChannel::socketPath("/home/u/.local/share/Velora");
  EXPECT_EQ(a, InstanceChannel::socketPath("/home/u/.local/share/Velora/"));
  EXPECT_NE(a, InstanceChannel::socketPath("/home/v/.local/share/Velora"));
  // Well under the length a local socket's address allows.
  EXPECT_LT(a.size(), 100) << a.toStdString();
}

}  // namespace
