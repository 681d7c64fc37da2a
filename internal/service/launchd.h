// The launchd manager: a property list in /Library/LaunchDaemons (system daemons, domain
// "system") or the user's ~/Library/LaunchAgents (agents, domain "gui/<uid>"), driven by running
// launchctl. All file and program access goes through the System it holds.
#pragma once

#include <memory>
#include <string>

#include "internal/service/service.h"

namespace brelmoth::service {

// The text escaped as XML character data; characters XML does not allow and bytes that are not
// valid UTF-8 become U+FFFD.
std::string xmlText(std::string_view text);

// The property list's text, after checking the options.
rt::Result<std::string> LaunchdPlist(const Options& options);

class Launchd : public Manager {
 public:
  explicit Launchd(std::shared_ptr<System> sys) : Sys(std::move(sys)) {}

  rt::Error Install(const Options& options) override;
  rt::Error Start(const Options& options) override;
  // "running", "stopped" or "not installed".
  rt::Result<std::string> Status(const Options& options) override;
  rt::Error Stop(const Options& options) override;
  rt::Error Uninstall(const Options& options) override;

  std::shared_ptr<System> Sys;

 private:
  struct Paths {
    std::string plist;
    std::string domain;   // "system" or "gui/<uid>"
    std::string service;  // domain "/" name
  };
  // Fails for a name outside the service-name rule, and for an agent when the home folder is
  // empty or relative or the user ID unknown.
  rt::Result<Paths> paths(const Options& options) const;
  bool loaded(const Paths& paths) const;
};

}  // namespace brelmoth::service
