/*
 * Streams container logs through the pod's client: a bounded tail of one service on request, and
 * one task per followed container. The build follower and StopBuild share one LogStreamer, handed
 * over through build_done_, while service followers copy their own stream into the job log behind
 * a prefix. Two scopes let the build log be stopped and drained while the services are still
 * followed.
 */
#include "internal/executor/kubernetes/pod_logs.h"

#include <fmt/format.h>

#include "internal/executor/prefix_writer.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

// What a stopped follower gets to end before the final read is given up.
constexpr rt::Duration kFollowerEndLimit = 10s;

constexpr int64_t kTailLines = 20;
constexpr size_t kTailBytes = 16384;

}  // namespace

std::string ServiceLogTail(const rt::Scope& scope, PodRef pod, std::string_view container) {
  kube::LogOptions options;
  options.Container = std::string(container);
  options.TailLines = kTailLines;
  auto reader = pod.client.StreamLogs(scope, pod.ns, pod.name, options);
  if (!reader) return "(logs unavailable)";
  std::string out;
  char buf[4096];
  while (out.size() < kTailBytes) {
    // Asks for no more than is left of kTailBytes: with 16000 bytes held, the next read asks for
    // 384, so the result never passes 16384.
    auto n = (*reader)->Read(buf, std::min(sizeof buf, kTailBytes - out.size()));
    if (!n) return "(no output)";
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out.empty() ? "(no output)" : out;
}

void PodLogs::FollowBuild() {
  // A second call must not replace the streamer its task is using.
  if (build_) return;
  build_ = std::make_unique<LogStreamer>(LogStreamer::Params{
      .out = ctx_.log,
      .nonce = ctx_.nonce,
      .reconnect_attempts = ctx_.section.LogReconnectAttemptsValue(),
      .open =
          [this](const rt::Scope& scope, const kube::LogOptions& options) {
            return ctx_.pod.client.StreamLogs(scope, ctx_.pod.ns, ctx_.pod.name, options);
          },
      .on_sentinel = ctx_.on_sentinel,
      .pod_gone = [this] { return ctx_.failure.Gone().IsSet(); },
  });
  tasks_.Spawn("kube-build-log", [this] {
    build_->Run(build_scope_);
    build_done_.Set();
  });
}

void PodLogs::StopBuild(const rt::Scope& scope) {
  if (!build_) return;
  build_scope_.Cancel();
  // The follower owns the position until it has ended; a final read beside it would race.
  if (build_done_.Wait(scope.WithTimeout(kFollowerEndLimit))) return;
  build_->Drain(scope);
}

void PodLogs::FollowService(std::string container, std::string_view label) {
  if (!ctx_.log) return;
  // The label is a view that may end with the call, so the prefix is formatted before the task
  // starts and the task owns both strings.
  tasks_.Spawn("kube-svc-log", [this, container = std::move(container),
                                prefix = fmt::format("[service:{}] ", label)] {
    kube::LogOptions options;
    options.Container = container;
    options.Follow = true;
    auto stream = ctx_.pod.client.StreamLogs(services_scope_, ctx_.pod.ns, ctx_.pod.name, options);
    if (!stream) return;
    // Bounded: a line longer than PrefixWriter::kMaxLine goes out in pieces.
    PrefixWriter lines(*ctx_.log, prefix);
    std::string buf(32 * 1024, '\0');
    while (true) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      (void)lines.Write(std::string_view(buf.data(), *n));
    }
    // Sends on a last line that came without a line feed.
    lines.Flush();
  });
}

void PodLogs::Stop() {
  build_scope_.Cancel();
  services_scope_.Cancel();
  tasks_.Wait();
}

}  // namespace brelmoth::executor::kubernetes
