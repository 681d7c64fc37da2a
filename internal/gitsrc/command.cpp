#include "internal/gitsrc/command.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "internal/gitsrc/env.h"
#include "internal/gitsrc/process.h"

namespace brelmoth::gitsrc {
namespace {

// Output still held open by something the command left behind is given this long once the
// command has ended.
constexpr rt::Duration kOutputGrace = std::chrono::seconds(10);

}  // namespace

rt::Error NewCommandError(CommandError detail) {
  std::string text =
      detail.ExitCode >= 0
          ? fmt::format("{} failed with exit code {}", detail.Command, detail.ExitCode)
          : fmt::format("{} failed: {}", detail.Command, detail.Err);
  rt::Error cause = detail.Err;
  return rt::Error::WithDetail(std::move(text), std::move(detail), std::move(cause));
}

std::string gitBinary(const Options& opts) {
  return opts.GitBinary.empty() ? "git" : opts.GitBinary;
}

std::string commandName(const std::vector<std::string>& args) {
  std::string name = "git";
  if (args.empty()) return name;
  name += " " + args[0];
  if (args.size() >= 2 && !args[1].starts_with("-") && args[0] != "-C") name += " " + args[1];
  return name;
}

rt::Error runOut(const rt::Scope& scope, const Options& opts, std::string_view dir, rt::Writer* out,
                 std::vector<std::string> args) {
  std::string name = commandName(args);
  ProcessSpec spec{.program = gitBinary(opts),
                   .args = std::move(args),
                   .env = baseEnv(opts, processEnv()),
                   .dir = std::string(dir),
                   .out = out,
                   .err = out};
  ProcessExit exit = runProcess(scope, spec, kOutputGrace);
  if (exit.exit_code == 0 && exit.err.ok()) return {};
  if (exit.exit_code > 0) {
    return NewCommandError(
        {std::move(name), exit.exit_code, rt::Errorf("exit status {}", exit.exit_code)});
  }
  if (exit.exit_code < 0 && scope.Done()) return scope.Err();
  return NewCommandError({std::move(name), -1, exit.err});
}

rt::Result<std::string> output(const rt::Scope& scope, const Options& opts, std::string_view dir,
                               std::vector<std::string> args) {
  rt::StringWriter out;
  ProcessSpec spec{.program = gitBinary(opts),
                   .args = std::move(args),
                   .env = baseEnv(opts, processEnv()),
                   .dir = std::string(dir),
                   .out = &out,
                   .err = nullptr};
  ProcessExit exit = runProcess(scope, spec, kOutputGrace);
  if (exit.exit_code == 0 && exit.err.ok()) return out.data();
  if (exit.exit_code > 0) return rt::Fail(rt::Errorf("exit status {}", exit.exit_code));
  if (exit.exit_code < 0 && scope.Done()) return rt::Fail(scope.Err());
  return rt::Fail(exit.err);
}

rt::Error run(const rt::Scope& scope, const Options& opts, std::vector<std::string> args) {
  return runOut(scope, opts, opts.Dir, opts.Log, std::move(args));
}

std::string trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

void log(const Options& opts, std::string_view message) {
  if (opts.Log == nullptr) return;
  std::string line(message);
  line.push_back('\n');
  // A job log that fails keeps its error and reports it when the job ends; a lost progress
  // line does not change the fetch.
  (void)opts.Log->Write(line);
}

}  // namespace brelmoth::gitsrc
