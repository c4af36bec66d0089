#include "app/corelink/testing/app_testing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>

namespace velora::app::testing {

void drain() {
  // Posted work may post more; a bounded number of rounds is plenty for any one test step.
  for (int i = 0; i < 200; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit.count()) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

LogCapture::LogCapture() {
  prev_ = common::setLogSink([this](std::string_view line, common::LogLevel level) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(std::string(line), level);
  });
}

LogCapture::~LogCapture() { common::setLogSink(prev_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [l, lv] : lines_) out.push_back(l);
  return out;
}

int LogCapture::count(const std::string& text, common::LogLevel level) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& [l, lv] : lines_) {
    if (lv == level && l.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (auto& [l, lv] : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string binDir() {
  const char* d = std::getenv("VELORA_BIN_DIR");
  return d && *d ? d : "build/bin";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/velora-app-core-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace velora::app::testing
