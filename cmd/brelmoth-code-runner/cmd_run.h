// The `run` and `run-single` commands: start-up (log file, configuration, lock, system ID, git
// check, daemon), the health server, the stop signals and the clean-up on the way out.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/io.h"
#include "internal/service/dispatcher.h"

namespace brelmoth::cli {

// Serves every runner until stopped: under the platform's service dispatcher when the service
// control manager started the process, else until the interrupt or terminate signals.
int cmdRun(const std::vector<std::string>& args, std::ostream& err);
// The same with `dispatcher`, which tests replace; it must outlive the call.
int cmdRunWith(service::ServiceDispatcher& dispatcher, const std::vector<std::string>& args,
               std::ostream& err);
// Serves one runner until its job limit, an idle time, its disable or a stop signal; 0 also
// after a stop signal, 1 after any other failure.
int cmdRunSingle(const std::vector<std::string>& args, std::ostream& err);

// A log file larger than this at start is moved aside to its name with ".1" appended.
inline constexpr int64_t kLogFileRotateSize = 64 * 1024 * 1024;

// Opens `path` for appending (mode 0600; folders it has to make 0700, existing ones unchanged),
// moving an oversized file aside first.
rt::Result<rt::UniqueFd> openLogFile(const std::string& path);

// Locks "<config path>.lock" (created with mode 0600, never removed) exclusively without
// waiting. The returned function unlocks and closes it. Fails with "%s is locked by another
// process" while another holder has it, in this process or another.
rt::Result<std::function<void()>> lockConfig(const std::string& config_path);

// The process logger: level and format texts as in the configuration, every record carrying
// service and version.
log::Logger newLogger(std::shared_ptr<rt::Writer> out, std::string_view level,
                      std::string_view format);

}  // namespace brelmoth::cli
