// Waiting for the job's services: the image's health check where it has one, else a port probe
// from the helper image in the service's network namespace. A service that is not ready gets a
// warning in the job log; the job goes on.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "internal/engine/mux.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/names.h"
#include "internal/executor/docker/service_log.h"
#include "internal/mask/mask.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::docker {
namespace {

using namespace std::chrono_literals;

// Serves both as the pause between two health inspections and as the single wait for a service
// with neither health check nor exposed port.
constexpr auto kPollInterval = 500ms;
constexpr auto kLogsLimit = 10s;
constexpr std::string_view kLogsTailLines = "50";
// Fifty lines can still be very long, so the text is bounded in bytes as well.
constexpr size_t kLogsTailBytes = 16 * 1024;

// Waits for each port of $PORTS to accept a connection, one second between tries, until the
// Unix time the runner puts in place of TIMEOUT has passed.
constexpr std::string_view kProbeScript = R"sh(end=$(($(date +%s) + TIMEOUT))
for p in $PORTS; do
  until nc -z 127.0.0.1 "$p" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "no service listens on port $p"
      exit 1
    fi
    sleep 1
  done
done
exit 0
)sh";

// "NONE" as the first element is how an image switches off a health check it inherited, so it
// counts as having none.
bool hasHealthCheck(const engine::ImageInspect& image) {
  const auto& test = image.Config.value.Healthcheck.value.Test.value;
  return !test.empty() && test.front() != "NONE";
}

// The exposed TCP ports of the image ("8080/tcp" or "8080"), ascending, each once.
std::vector<int> exposedTCPPorts(const engine::ImageInspect& image) {
  std::vector<int> ports;
  for (const auto& [key, unused] : image.Config.value.ExposedPorts.value) {
    std::string_view port = key, protocol = "tcp";
    if (size_t slash = key.find('/'); slash != std::string::npos) {
      port = port.substr(0, slash);
      protocol = std::string_view(key).substr(slash + 1);
    }
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Skips whatever is not one plain TCP port: "53/udp" fails on the protocol, and
    // "8000-8010/tcp" because parsing stops at the "-" before the end.
    if (protocol != "tcp" || port.empty() || ec != std::errc() ||
        end != port.data() + port.size() || number < 1 || number > 65535) {
      continue;
    }
    ports.push_back(number);
  }
  // unique drops equal neighbours, so sorting must come first; "8080" and "8080/tcp" then leave a
  // single 8080.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

rt::Error exitedError(const engine::ContainerInspect& container) {
  return rt::Errorf("the service container exited with code {}",
                    container.State.value.ExitCode.value);
}

}  // namespace

// Waits for the services side by side and reports afterwards, so the warnings appear in service
// order and the waits do not add up. A limit of zero or less turns waiting off.
void DockerExecutor::waitForServices(const rt::Scope& scope) {
  const int64_t seconds = dc_->WaitForServicesSeconds();
  if (seconds <= 0 || services_.empty()) return;
  logLine(
      fmt::format("Waiting for services to be up and running (timeout {} seconds)...", seconds));
  const rt::Duration timeout = rt::SecondsToDuration(seconds);
  // Sized before the tasks start, so each task writes to its own element and no lock is needed.
  // The elements are read after Wait.
  std::vector<rt::Error> results(services_.size());
  {
    rt::TaskGroup waits;  // joined here: no readiness task outlives the wait
    for (size_t i = 0; i < services_.size(); ++i) {
      // i is captured by value because the loop changes it while tasks run; the references stay
      // valid because Wait comes before the captured variables go out of scope.
      waits.Spawn([&, i] { results[i] = waitService(scope, services_[i], timeout); });
    }
    waits.Wait();
  }
  for (size_t i = 0; i < services_.size(); ++i) {
    // When the job's own scope has ended, a failed wait says nothing about the service, so no
    // warning is written.
    if (!results[i] || scope.Done()) continue;
    logWarning(fmt::format(
        "Service {} probably didn't start properly.\n\nHealth check error:\n{}\n\nService "
        "container logs:\n{}",
        services_[i].name, mask::RedactURLCredentials(results[i].Message()),
        serviceLogs(services_[i])));
  }
}

// Returns an empty error once the service counts as ready. The health check is preferred, then a
// probe of the exposed ports; with neither, the container just has to be running after one short
// pause. All three share the time limit in ready.
rt::Error DockerExecutor::waitService(const rt::Scope& scope, const Service& service,
                                      rt::Duration timeout) {
  rt::Scope ready = scope.WithTimeout(timeout);
  if (hasHealthCheck(service.image)) {
    for (;;) {
      auto container = cli_->InspectContainer(ready, service.id);
      if (!container) {
        // After the limit has passed, the inspect error is merely its symptom, so the timeout is
        // reported instead.
        if (ready.Done()) return rt::Error("the service did not become healthy in time");
        return container.error();
      }
      const engine::ContainerState& state = container->State.value;
      // Tested before the health status, so a stopped container is reported with its exit code and
      // not polled until time runs out. A status such as "starting" matches none of these tests
      // and leads to another round.
      if (!state.Running.value) return exitedError(*container);
      if (state.Health.value.Status.value == "healthy") return {};
      if (state.Health.value.Status.value == "unhealthy") {
        return rt::Error("the service health check reports unhealthy");
      }
      if (rt::Sleep(ready, kPollInterval)) {
        return rt::Error("the service did not become healthy in time");
      }
    }
  }
  if (std::vector<int> ports = exposedTCPPorts(service.image); !ports.empty()) {
    return probePorts(ready, service, ports, timeout);
  }
  (void)rt::Sleep(ready, kPollInterval);
  // A failed inspection is ignored and the service counts as ready, since nothing shows that it
  // has stopped.
  auto container = cli_->InspectContainer(ready, service.id);
  if (container && !container->State.value.Running.value) return exitedError(*container);
  return {};
}

rt::Error DockerExecutor::probePorts(const rt::Scope& ready, const Service& service,
                                     const std::vector<int>& ports, rt::Duration timeout) {
  auto helper = ensureImage(ready, dc_->HelperImage, {"if-not-present"}, std::nullopt);
  if (!helper) {
    return rt::Wrapf(helper.error(), "the health check image {} is not available",
                     dc_->HelperImage);
  }
  std::string script(kProbeScript);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // The 7 is the length of "TIMEOUT". With 30 seconds the first script line becomes end=$(($(date
  // +%s) + 30)). The word must stay in the script, because replace throws when find returns npos.
  script.replace(script.find("TIMEOUT"), 7, std::to_string(seconds));
  // Ports 80 and 8080 give "PORTS=80 8080", which the script's for loop splits at the space.
  engine::ContainerConfig config{
      .Env = std::vector<std::string>{fmt::format("PORTS={}", fmt::join(ports, " "))},
      .Image = helper->Id.value,
      .Entrypoint = std::vector<std::string>{"sh", "-c", std::move(script)}};
  const auto labels_map = labels(kRoleProbe);
  config.Labels = engine::Labels(labels_map.begin(), labels_map.end());
  engine::HostConfig host{.NetworkMode = "container:" + service.id};

  // Part of the service's ID goes into the name, because probes for several services can exist at
  // once under the same prefix.
  auto made = create(ready, [&](const rt::Scope& s) {
    return cli_->CreateContainer(s, config, host, {}, std::nullopt,
                                 fmt::format("{}-probe-{}", prefix_, service.id.substr(0, 12)));
  });
  if (!made) return made.error();
  const std::string id = made->Id.value;
  track(id);
  rt::Error err = cli_->StartContainer(ready, id);
  rt::Result<int64_t> code = -1;
  if (!err) code = cli_->WaitContainer(ready, id);
  // Called before the outcome is examined, so each return below comes after it. It takes no scope,
  // so it does not depend on ready, which may have run out by now.
  removeContainer(id);
  if (err) return err;
  if (code && *code == 0) return {};
  // A code that gets here is not zero, so the script gave up. The script starts counting later
  // than ready does, so ready may end first; both cases mean the same and share one message.
  if (code || ready.Done()) {
    return rt::Errorf("no TCP listener on port(s) {} within {}", fmt::join(ports, ", "),
                      rt::FormatDuration(timeout));
  }
  return code.error();
}

std::string DockerExecutor::serviceLogs(const Service& service) {
  // Starts from a background scope, so reading the logs has its own ten seconds, whatever the wait
  // has used up.
  rt::Scope limit = rt::Scope::Background().WithTimeout(kLogsLimit);
  auto stream = cli_->ContainerLogs(limit, service.id, {.Tail = std::string(kLogsTailLines)});
  if (!stream) return "(logs unavailable)";
  // Both output streams go into the one tail. Demux's error is dropped, so a stream that breaks
  // off still yields what was read before.
  TailWriter tail(kLogsTailBytes);
  (void)engine::Demux(**stream, tail, tail);
  return tail.Text();
}

}  // namespace brelmoth::executor::docker
