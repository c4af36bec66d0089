#include "app/program/window_flow.h"

#include <QCoroSignal>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <chrono>
#include <cstdio>

namespace velora::root {

void WindowFlow::attach(QQuickWindow* window, shell::Window* rules, ui::ShellBridge* bridge) {
  window_ = window;
  rules_ = rules;
  bridge_ = bridge;
  if (showWhenReady_) show();
}

void WindowFlow::show() {
  if (!rules_ || !window_) {
    showWhenReady_ = true;
    return;
  }
  if (window_->windowStates() & Qt::WindowMinimized) {
    window_->setWindowStates(window_->windowStates().setFlag(Qt::WindowMinimized, false));
  }
  rules_->show();
  window_->raise();
  window_->requestActivate();
}

void WindowFlow::setVisible(bool visible) {
  if (!rules_) return;
  if (visible)
    rules_->show();
  else
    rules_->hide();
}

void WindowFlow::startDrag() {
  if (window_) window_->startSystemMove();
}

void WindowFlow::minimize() {
  if (window_) window_->showMinimized();
}

void WindowFlow::afterNextFrame(std::function<void()> f) {
  if (!window_ || !window_->isVisible()) {
    QTimer::singleShot(0, &app_, std::move(f));
    return;
  }
  QObject::connect(
      window_, &QQuickWindow::frameSwapped, &app_, std::move(f),
      static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  window_->requestUpdate();
}

QCoro::Task<bool> WindowFlow::ask(QString title, QString text, QString confirm, QString cancel,
                                  bool dismissible) {
  if (!bridge_ || !window_) co_return false;
  ui::ShellBridge* bridge = bridge_;
  bridge->requestDialog(title, text, confirm, cancel, dismissible);
  const bool answer = co_await qCoro(bridge, &ui::ShellBridge::dialogAnswered);
  co_return answer;
}

void WindowFlow::screenshotTo(const QString& file) {
  if (file.isEmpty() || !window_) return;
  QQuickWindow* window = window_;
  clock_.schedule(std::chrono::milliseconds(1200), [window, file] {
    QImage image = window->grabWindow();
    const bool ok = image.save(file);
    std::printf("screenshot %s %s\n", qPrintable(file), ok ? "saved" : "FAILED");
    std::fflush(stdout);
    QCoreApplication::exit(ok ? 0 : 1);
  });
}

}  // namespace velora::root
