// Serves a pod's exec request: agrees the SPDY/3.1 upgrade with the stream protocol
// v4.channel.k8s.io, waits for the client's streams and bridges them to a running command.
//
// The command's standard output and error go out on their streams, each closed (FIN) at its
// end; the client's standard input is fed to the command and its FIN closes the command's
// input; at the end the error stream carries a v1 Status: "Success", or "Failure" with
// reason "NonZeroExitCode" and the exit code as the cause "ExitCode", or "InternalError" for
// a command that could not run. The command is killed when the client goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/rt/error.h"
#include "internal/testing/kube/http_server.h"

namespace brelmoth::testing::kube {

struct ExecRequest {
  std::vector<std::string> command;
  std::string container;
  bool stdin = false;
  bool stdout = false;
  bool stderr = false;
  bool tty = false;
};

// One running command. Methods may be called from two threads at once: one feeding input
// (WriteStdin, CloseStdin), one reading output; Kill from any thread.
class ExecProcess {
 public:
  virtual ~ExecProcess() = default;
  virtual bool WriteStdin(std::string_view data) = 0;
  virtual void CloseStdin() = 0;
  // The next piece of output: `stream` 1 for standard output, 2 for standard error. False at
  // the end of all output.
  virtual bool ReadOutput(int& stream, std::string& data) = 0;
  // After the output ended: the exit code, or an error when it cannot be known.
  virtual rt::Result<int> Wait() = 0;
  virtual void Kill() = 0;
};

using ExecStarter = std::function<rt::Result<std::unique_ptr<ExecProcess>>(const ExecRequest&)>;

// Reads the request's parameters (command, container, stdin, stdout, stderr, tty).
ExecRequest ParseExecRequest(const HttpRequest& req);

// Why an API server refuses the request's options (400 BadRequest) before it looks at the
// pod's containers: no command, or none of stdin, stdout and stderr asked for. Empty when they
// are acceptable.
std::string ExecOptionsRefusal(const ExecRequest& er);

// Answers 400 (options refused by ExecOptionsRefusal, no upgrade, no common protocol) or
// upgrades and runs the command made by `start`; returns once the exchange is over.
void ServeExec(const HttpRequest& req, ResponseWriter& w, const ExecStarter& start);

}  // namespace brelmoth::testing::kube
