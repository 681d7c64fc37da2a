// The systemd manager: a unit file under /etc/systemd/system (system services) or the user's
// ~/.config/systemd/user (user services, every systemctl call with "--user"), driven by running
// systemctl. All file and program access goes through the System it holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/service/service.h"

namespace brelmoth::service {

// One argument quoted for a systemd command line: "%" and "$" doubled; enclosed in double quotes
// (with backslashes and double quotes escaped) when empty or holding a blank, tab, quote,
// backslash or semicolon.
std::string systemdArg(std::string_view arg);

// The unit file's text, after checking the options.
rt::Result<std::string> SystemdUnit(const Options& options);

class Systemd : public Manager {
 public:
  explicit Systemd(std::shared_ptr<System> sys) : Sys(std::move(sys)) {}

  rt::Error Install(const Options& options) override;
  rt::Error Start(const Options& options) override;
  // "running", "stopped", "not installed" or systemd's own state ("failed", ...).
  rt::Result<std::string> Status(const Options& options) override;
  rt::Error Stop(const Options& options) override;
  rt::Error Uninstall(const Options& options) override;

  std::shared_ptr<System> Sys;

 private:
  struct Unit {
    std::string path;
    std::string name;
    std::vector<std::string> prefix;  // systemctl arguments before the verb
  };
  // Fails for a name outside the service-name rule, and for a user service when the home
  // folder is empty or relative.
  rt::Result<Unit> unit(const Options& options) const;
  RunResult systemctl(const Unit& unit, std::vector<std::string> args) const;
  rt::Error control(std::string_view verb, const Options& options);
};

}  // namespace brelmoth::service
