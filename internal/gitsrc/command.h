// Running one git command for a source fetch. Internal to gitsrc; exposed for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/gitsrc/gitsrc.h"

namespace brelmoth::gitsrc {

// GitBinary, or "git" when empty.
std::string gitBinary(const Options& opts);

// The Command field of a CommandError for these arguments.
std::string commandName(const std::vector<std::string>& args);

// Runs git with `args` in `dir` with the environment baseEnv(opts), standard output and standard
// error both to `out` (nullptr discards), in a process group that is killed when the command
// ends or the scope does. A failure is a CommandError, or the scope's error when the scope ended
// and the command has no exit code of its own.
rt::Error runOut(const rt::Scope& scope, const Options& opts, std::string_view dir, rt::Writer* out,
                 std::vector<std::string> args);

// Runs git with `args` in `dir` with the environment baseEnv(opts) and gives its standard output;
// standard error is dropped. A failure is "exit status <n>", the start or kill error, or the
// scope's error when the scope ended first.
rt::Result<std::string> output(const rt::Scope& scope, const Options& opts, std::string_view dir,
                               std::vector<std::string> args);

// runOut in opts.Dir with the job log as output.
rt::Error run(const rt::Scope& scope, const Options& opts, std::vector<std::string> args);

// Each word in single quotes for a POSIX shell, a quote inside written as '"'"'; joined by blanks.
std::string quoteAll(const std::vector<std::string>& words);

// `text` without leading and trailing white space.
std::string trimSpace(std::string_view text);

// Writes `message` and a line feed to the job log when there is one.
void log(const Options& opts, std::string_view message);

}  // namespace brelmoth::gitsrc
