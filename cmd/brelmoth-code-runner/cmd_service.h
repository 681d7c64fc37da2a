// The service command: installs the runner as an operating-system service that runs `run`, and
// uninstalls, starts, stops and reports it.
//
// Exit codes: 0 success; 1 a failed operation, a configuration that is missing or has no
// runners at install, or a failure to locate the program or read the password; 2 usage; 3 the
// service is not installed, or status found it in any state but running.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/rt/error.h"
#include "internal/service/service.h"

namespace brelmoth::cli {

using ServiceManagerFactory = std::function<rt::Result<std::unique_ptr<service::Manager>>()>;

// The manager for this build's operating system over the real file and program access.
rt::Result<std::unique_ptr<service::Manager>> newServiceManager();

// The service usage text, printed on usage errors.
const std::string& ServiceUsageText();

// service <install|uninstall|start|stop|status> [flags], with the manager from newServiceManager.
int cmdService(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

// The same with the manager from `factory`, which tests replace.
int cmdServiceWith(const ServiceManagerFactory& factory, const std::vector<std::string>& args,
                   std::istream& in, std::ostream& out, std::ostream& err);

// Completes the options for install: the stop timeout from the configuration, the program's
// path, the log file beside the configuration and, with `password_stdin`, the password from one
// line of `in`. Returns 0, or 1 after printing why to `err`.
int prepareInstall(service::Options& options, bool password_stdin, std::istream& in,
                   std::ostream& err);

}  // namespace brelmoth::cli
