// The test build's commands beside the remote control's own (automation.h): what a test reads of
// the application state, the notices and the tray, and the tray's menu and the whole screen
// driven as a person would.
#pragma once

#include "app/actions/actions.h"
#include "app/actions/network_detection.h"
#include "app/corelink/core_service.h"
#include "app/managers/qt/tray_native.h"
#include "app/program/automation.h"
#include "app/program/exit_flow.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/shell/notices.h"

namespace velora::root {

// The parts the commands read; each outlives the remote control.
struct ProgramParts {
  providers::SettingsContainers& settings;
  providers::RuntimeContainers& runtime;
  actions::Profiles& profiles;
  ui::NoticeModel& notices;
  shell::QtTrayNative& trayNative;
  const ExitFlow& exit;
  app::CoreService& core;
  actions::NetworkDetection& networkDetection;
};

void addProgramCommands(ui::Automation& automation, const ProgramParts& parts);

// The commands that need nothing of the application: the clipboard's text. The start-up error
// screen has only these.
void addBasicCommands(ui::Automation& automation);

}  // namespace velora::root
