// The account's flow through the program: the gate's steps of bringing the application up for a
// signed-in account, and the account's state followed by the gate.
#pragma once

#include <functional>
#include <string>

#include "app/actions/actions.h"
#include "app/authorized/controller.h"
#include "app/config/desktop/startup.h"
#include "app/shell/gate.h"
#include "app/wiring/follows.h"

namespace velora::root {

// Attach, start the core, fetch and install the account's profile, init the status; and the stop
// for the other phases. The start action reports a core that did not start with a notice and ends
// normally; the preparation stops there with its own sentence instead of waiting on a core that
// is not there.
ui::Gate::Steps gateSteps(app::Bootstrap& boot, authorized::AuthController& account,
                          actions::Actions& actions, providers::RuntimeContainers& runtime);

// Hands each state of the account to the gate. A session the service dropped while the proxy ran
// stops it: `warn` says so once, with the way on.
class SessionFollower {
 public:
  SessionFollower(authorized::AuthController& account, ui::Gate& gate,
                  std::function<void(const std::string& text)> warn);

 private:
  wiring::Follows follows_;
  authorized::AuthPhase lastPhase_ = authorized::AuthPhase::initializing;
};

}  // namespace velora::root
