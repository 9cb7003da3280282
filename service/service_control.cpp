/*
 * Decides, without calling the system, what a service's codes and states mean to the commands: the
 * text for a failed start, when a wait is over and the exit status. The values come in as plain
 * numbers, so a code outside ServiceExit still gets a text.
 */
#include "service/service_control.h"

namespace orbilet {

const char* serviceExitText(unsigned long code) {
  switch (code) {
    case serviceFolderMissing:
      return "the service's folder cannot be entered";
    case serviceLogUnwritable:
      return "orbilet.log cannot be written in the service's folder";
    case serviceDaemonFailed:
      return "orbilet could not run in the folder (another orbilet holds it, or watching it failed); see orbilet.log";
    case serviceSettingsRefused:
      return "a file the fleet's options name cannot serve; see orbilet.log";
    default:
      return "unknown exit code";
  }
}

bool endsWait(ServiceAction command, unsigned long state) {
  if (command == ServiceAction::start) return state == serviceRunning || state == serviceStopped;
  return state == serviceStopped;
}

int statusExitCode(unsigned long state) { return state == serviceRunning ? 0 : 3; }

}  // namespace orbilet
