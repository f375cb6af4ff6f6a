// The administrator step's installer as the tests run it: the shipped
// installer's whole program, with its two test hooks set from the
// environment that a test's stand-in for pkexec gives the command:
//   QV_INSTALL_KILL_AT_FOR_TESTING=STEP   the installer is killed (SIGKILL,
//       as a killed pkexec or a power loss) when it reaches STEP;
//   QV_INSTALL_FAULTS_FOR_TESTING=STEP=ERRNO[,STEP=ERRNO...]   those
//       rename-like steps fail with that errno, as if the file system had.
// The shipped installer has no such hooks.
#include <signal.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "shell/internal/updater.h"

namespace {

std::map<std::string, int, std::less<>> faults_from(const char* text) {
  std::map<std::string, int, std::less<>> faults;
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (const auto eq = item.find('='); eq != std::string_view::npos) {
      faults[std::string(item.substr(0, eq))] = std::atoi(std::string(item.substr(eq + 1)).c_str());
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  const char* kill_at = std::getenv("QV_INSTALL_KILL_AT_FOR_TESTING");
  const std::string kill_step = kill_at ? kill_at : "";
  const auto faults = faults_from(std::getenv("QV_INSTALL_FAULTS_FOR_TESTING"));
  shell::updater::InstallerHooksForTesting hooks;
  hooks.step = [kill_step](std::string_view step) {
    if (step == kill_step) ::raise(SIGKILL);
  };
  hooks.fault = [faults](std::string_view step) {
    const auto it = faults.find(step);
    return it == faults.end() ? 0 : it->second;
  };
  return shell::updater::installer_main(argc, argv, hooks);
}
