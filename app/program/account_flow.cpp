/*
 * Connects the gate to the parts that do its work and feeds it the account's states. The steps are
 * thin closures over objects owned elsewhere, so those objects must outlive the steps.
 */
#include "app/program/account_flow.h"

#include <QString>
#include <utility>

#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/lifecycle.h"

namespace velora::root {

namespace {

QCoro::Task<void> startCore(actions::Actions& actions, providers::RuntimeContainers& runtime) {
  auto started = actions.core().startCore();
  co_await started;
  // The awaited action can end normally without a running core, so the status decides. The
  // exception reaches whoever awaits the spawned task.
  if (runtime.coreStatus.get() != providers::CoreStatus::connected) {
    throw app::DesktopCoreFailure("start_failed", app::DesktopCorePhase::failed, 0);
  }
}

}  // namespace

ui::Gate::Steps gateSteps(app::Bootstrap& boot, authorized::AuthController& account,
                          actions::Actions& actions, providers::RuntimeContainers& runtime) {
  ui::Gate::Steps g;
  g.attach = [&boot] { return boot.attach(); };
  g.startCore = [&actions, &runtime] { return app::spawn(startCore(actions, runtime)); };
  g.fetchProfile = [&account] { return account.fetchProfile(); };
  g.installProfile = [&actions](std::string text) {
    return actions.profiles().installAuthorizedProfile(std::move(text));
  };
  g.initStatus = [&actions] { return actions.setup().initStatus(); };
  g.stopForAuthorization = [&actions] { return actions.core().stopForAuthorization(); };
  return g;
}

SessionFollower::SessionFollower(authorized::AuthController& account, ui::Gate& gate,
                                 std::function<void(const std::string&)> warn) {
  // The callback holds this object and the gate by reference, so both must stay in place while
  // states arrive.
  follows_.value(account.state(),
                 [this, &gate, warn = std::move(warn)](const authorized::AuthStatePtr& s) {
                   if (!s) return;
                   const bool ended = s->phase == authorized::AuthPhase::blocked &&
                                      s->reason == std::string("AUTHORIZATION_REQUIRED");
                   // Warns only on a direct step from authorized to blocked, so repeated blocked
                   // states or a signed-out start stay silent.
                   if (ended && lastPhase_ == authorized::AuthPhase::authorized) {
                     warn(qtTrId("sessionEndedTip").toStdString());
                   }
                   lastPhase_ = s->phase;
                   gate.onState(*s);
                 });
}

}  // namespace velora::root
