// Steps: one fresh container per Run, the script on its standard input, its output in the job
// log.
#include <fmt/format.h>

#include "internal/engine/mux.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/names.h"
#include "internal/executor/errors.h"
#include "internal/rt/event.h"
#include "internal/rt/task_group.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::docker {
namespace {

using namespace std::chrono_literals;

// The signal a stopped step gets. It is also the step container's own stop signal, since
// Engines before API 1.42 take no signal with the stop request and send that one, which would
// otherwise be the image's STOPSIGNAL.
constexpr std::string_view kStopSignal = "SIGTERM";
constexpr int kStopGraceSeconds = 10;
constexpr auto kStopLimit = 40s;  // the stop grace period and 30 s for the Engine
constexpr auto kRemoveLimit = 60s;
constexpr auto kOutputDrainLimit = 5s;
constexpr int64_t kKilledExitCode = 128 + 9;

// Passes bytes on and never fails, so that a job log that stops taking output cannot stop the
// copier from draining the container's output (the container would block on a full pipe).
class Lenient : public rt::Writer {
 public:
  explicit Lenient(rt::Writer& inner) : inner_(inner) {}
  rt::Error Write(std::string_view bytes) override {
    (void)inner_.Write(bytes);
    return {};
  }

 private:
  rt::Writer& inner_;
};

// Copies the multiplexed output of `stream` into `log` until the stream ends or fails.
void copyOutput(rt::Reader& stream, rt::Writer& log) {
  Lenient out(log);
  engine::Demuxer demux(out, out);
  bool broken = false;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    // After a malformed frame the rest is read and dropped, still so as not to block.
    if (!broken) broken = static_cast<bool>(demux.Feed(std::string_view(buf.data(), *n)));
  }
}

// Writes the script and then ends the container's input. A connection that cannot half-close
// still delivers the script; the container reads the end of input when the Engine detaches.
rt::Error writeScript(engine::AttachedStream& stream, std::string_view script) {
  if (rt::Error err = stream.Write(script)) return err;
  rt::Error err = stream.CloseWrite();
  if (err && !rt::Is(err, engine::ErrCloseWriteUnsupported)) return err;
  return {};
}

}  // namespace

int DockerExecutor::nextStep() {
  std::lock_guard lock(mu_);
  return ++step_;
}

rt::Result<int> DockerExecutor::Run(const rt::Scope& scope, const Command& command) {
  const int step = nextStep();
  std::vector<std::string> env = job_.Variables.Environ();
  for (std::string& entry : command.Env.Environ()) env.push_back(std::move(entry));
  engine::ContainerConfig config{.AttachStdin = true,
                                 .AttachStdout = true,
                                 .AttachStderr = true,
                                 .Tty = false,
                                 .OpenStdin = true,
                                 .StdinOnce = true,
                                 .Env = std::move(env),
                                 .Cmd = shellscript::ContainerCommand(job_.Shell),
                                 .Image = image_info_.Id.value};
  if (!user_.empty()) config.User = user_;
  if (entrypoint_) config.Entrypoint = *entrypoint_;
  config.StopSignal = std::string(kStopSignal);
  const auto labels_map = labels(kRoleBuild);
  config.Labels = engine::Labels(labels_map.begin(), labels_map.end());
  engine::NetworkingConfig networking;
  if (!network_id_.empty()) {
    networking.EndpointsConfig = jsonrec::OrderedMap<engine::EndpointSettings>{{network_mode_, {}}};
  }

  auto made = create(scope, [&](const rt::Scope& s) {
    return cli_->CreateContainer(s, config, hostConfig(false), networking, platform_,
                                 StepContainerName(prefix_, command.Name, step));
  });
  if (!made) {
    return rt::Fail(NotStarted(rt::Wrapf(made.error(), "create the {} container", command.Name)));
  }
  const std::string id = made->Id.value;
  track(id);
  auto result = runContainer(scope, command, id);
  removeContainer(id);
  return result;
}

rt::Result<int> DockerExecutor::runContainer(const rt::Scope& scope, const Command& command,
                                             const std::string& id) {
  // The connection outlives the job's scope so that the output of a stopped step still arrives;
  // only the attach request itself ends with the job's scope.
  rt::Scope io = rt::Scope::Background().Child();
  std::unique_ptr<engine::AttachedStream> stream;
  {
    auto link = scope.OnDone([io] { io.Cancel(); });
    auto attached = cli_->AttachContainer(
        io, id, {.Stdin = true, .Stdout = true, .Stderr = true, .Stream = true});
    if (!attached) {
      return rt::Fail(
          NotStarted(rt::Wrapf(attached.error(), "attach to the {} container", command.Name)));
    }
    stream = std::move(*attached);
  }

  rt::Event output_done, write_failed, waited;
  rt::Error write_err;                 // set before write_failed
  rt::Result<int64_t> exit_code = -1;  // set before waited
  rt::Scope wait_scope = rt::Scope::Background().Child();
  rt::TaskGroup tasks;  // joined below, before `stream` goes
  tasks.Spawn([&] {
    copyOutput(*stream, *job_.Log);
    output_done.Set();
  });
  auto finish = [&](bool drain) {
    if (drain) (void)output_done.Wait(rt::Scope::Background().WithTimeout(kOutputDrainLimit));
    stream->Close();
    wait_scope.Cancel();
    tasks.Wait();
  };

  if (rt::Error err = cli_->StartContainer(scope, id)) {
    finish(/*drain=*/false);  // nothing ran, so nothing is to come
    return rt::Fail(NotStarted(rt::Wrapf(err, "start the {} container", command.Name)));
  }
  tasks.Spawn([&] {
    if (rt::Error err = writeScript(*stream, command.Script)) {
      write_err = err;
      write_failed.Set();
    }
  });
  tasks.Spawn([&] {
    exit_code = cli_->WaitContainer(wait_scope, id);
    waited.Set();
  });

  rt::Result<int> result = -1;
  switch (rt::WaitAny({waited.AsScope(), scope, write_failed.AsScope()})) {
    case 0:  // the container ended
      if (exit_code) {
        result = static_cast<int>(*exit_code);
      } else {
        result = rt::Fail(exit_code.error());
      }
      break;
    case 1:  // the job's scope ended
      stopContainer(id);
      (void)waited.Wait(rt::Scope::Background().WithTimeout(kStopLimit));
      result = rt::Fail(scope.Err());
      break;
    default:  // the script did not reach the shell whole: it must not run cut short
      (void)cli_->KillContainer(rt::Scope::Background().WithTimeout(kStopLimit), id, "SIGKILL");
      (void)waited.Wait(rt::Scope::Background().WithTimeout(kStopLimit));
      if (waited.IsSet() && exit_code && *exit_code != kKilledExitCode) {
        // The shell had already stopped reading and ended on its own.
        result = static_cast<int>(*exit_code);
      } else {
        result =
            rt::Fail(rt::Wrapf(write_err, "write the script to the {} container", command.Name));
      }
  }
  finish(/*drain=*/true);
  return result;
}

void DockerExecutor::stopContainer(const std::string& id) {
  rt::Scope limit = rt::Scope::Background().WithTimeout(kStopLimit);
  rt::Error err = cli_->StopContainer(
      limit, id, {.Signal = std::string(kStopSignal), .Timeout = kStopGraceSeconds});
  if (err && !engine::IsNotFound(err)) (void)cli_->KillContainer(limit, id, "SIGKILL");
}

void DockerExecutor::removeContainer(const std::string& id) {
  rt::Error err = cli_->RemoveContainer(rt::Scope::Background().WithTimeout(kRemoveLimit), id,
                                        {.Force = true, .RemoveVolumes = true});
  if (!err || engine::IsNotFound(err)) untrack(id);
}

}  // namespace brelmoth::executor::docker
