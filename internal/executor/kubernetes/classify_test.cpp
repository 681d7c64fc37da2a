/*
 * Checks how a pod's status turns into a verdict and which pull-failure texts count as refused
 * credentials. The pods are written as JSON, so each case reads like an answer of the Kubernetes
 * API: small builders make a container state, st wraps it into a container status, and podOf
 * parses the assembled text into a record. One table then passes its pods through classifyPod with
 * a chosen clock and compares the verdict field by field. The cases share no mutable state and
 * need no cluster.
 */
#include "internal/executor/kubernetes/classify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelmoth::executor::kubernetes {
namespace {

using std::chrono::seconds;

// Builds a pod from the JSON of its status and, where a case needs it, its metadata. Both
// arguments must be complete JSON objects, because they are pasted into the outer object as they
// are.
kube::Pod podOf(std::string_view status, std::string_view metadata = "{}") {
  kube::Pod pod;
  // Doubled braces are fmt's escape for literal ones. The braces inside the arguments need no
  // doubling, since fmt does not parse inserted values: the default metadata "{}" comes out as an
  // empty object.
  const std::string text = fmt::format(R"({{"metadata":{},"status":{}}})", metadata, status);
  rt::Error err = kube::FromJSON(text, pod, "pod");
  // A typo in a case's JSON is reported here together with the text. The expectation is not fatal,
  // so the pod is still returned and the verdict checks of that row may fail as well.
  EXPECT_FALSE(err) << err.Message() << " in " << text;
  return pod;
}

// A container status in a given state.
std::string st(std::string_view name, std::string_view state, std::string_view image = "img") {
  // The name and image are inserted without JSON escaping, so they must not contain quotes or
  // backslashes. The state goes in unquoted because it is already an object.
  return fmt::format(R"({{"name":"{}","image":"{}","state":{}}})", name, image, state);
}
// An empty object under "running" is enough here: the rows expect a container with this state to
// count as running, although no start time is given.
constexpr std::string_view kRunning = R"({"running":{}})";
// Goes through the JSON library rather than fmt so that messages with quotes or newlines, such as
// the one about secret "s", are escaped correctly. The message key is written even when the text
// is empty.
std::string waitingState(std::string_view reason, std::string_view message = "") {
  return nlohmann::json{{"waiting", {{"reason", reason}, {"message", message}}}}.dump();
}
// Same escaping as waitingState. The exit code is written as a JSON number, so ended("Error", 2)
// yields "exitCode":2 and not a string.
std::string ended(std::string_view reason, int code, std::string_view message = "") {
  return nlohmann::json{
      {"terminated", {{"reason", reason}, {"exitCode", code}, {"message", message}}}}
      .dump();
}
// A bare key with its array, without enclosing braces, meant to be placed after another member of
// a status object. The "ready" row puts it behind "phase":"Running".
const std::string kBuildHelperRunning =
    fmt::format(R"("containerStatuses":[{},{}])", st("build", kRunning), st("helper", kRunning));

// One case of the table. The three outcomes are coded in few fields: a non-empty want_reason means
// final, want_ready means ready, and a row with neither expects a waiting pod.
struct Row {
  std::string name;
  // Empty stands for a deleted pod, which the loop passes to classifyPod as a null pointer.
  std::optional<kube::Pod> pod;
  // Left empty, classifyPod gets no start of an outage, as on the first poll that sees the phase
  // Unknown.
  std::optional<int> lost_for_seconds;  // the node was first seen lost this long ago
  std::string want_reason;              // empty: not final
  std::string want_text;                // the message, or the waiting text
  bool want_ready = false;
  // 300 seconds is what the message prints as 5m0s; the row that sets 90 expects 1m30s.
  int timeout_seconds = 300;
};

// The rows also pin down which rule wins when several could apply. Deletion beats eviction, init
// containers are judged before the others, and the scheduler's message beats a container's waiting
// reason. A change in the order of classifyPod's checks shows up here even if each single rule
// still works.
TEST(ClassifyPodTest, Table) {
  // The blanks in front and the newline behind are deliberate: the expected message contains this
  // text without them, so the row also proves the trimming.
  const std::string pull_auth =
      waitingState("ErrImagePull", "  failed to pull: unauthorized: authentication required\n");
  // The timeout is inclusive: with 300 seconds allowed, a node lost for 299 still waits and one
  // lost for 300 fails the pod. Letter case matters for some reasons and not for others: "eviCTed"
  // counts as an eviction, while "deadlineExceeded" is not the deadline and falls through to the
  // general failure. There the trimming applies to the reason and message as a whole, so " late "
  // keeps its leading blank and the text has two spaces in the middle.
  const std::vector<Row> rows = {
      {"gone", std::nullopt, {}, "runner_system_failure", "the job pod was deleted"},
      {"deletion time wins over eviction",
       podOf(R"({"phase":"Failed","reason":"Evicted"})",
             R"({"deletionTimestamp":"2026-12-17T07:00:00Z"})"),
       {},
       "runner_system_failure",
       "the job pod is being deleted by someone else"},
      {"evicted, any letter case, with the status message",
       podOf(R"({"phase":"Failed","reason":"eviCTed","message":"The node was low on memory."})"),
       {},
       "runner_system_failure",
       "the job pod was evicted from its node: The node was low on memory."},
      {"evicted without a message",
       podOf(R"({"phase":"Failed","reason":"Evicted"})"),
       {},
       "runner_system_failure",
       "the job pod was evicted from its node"},
      {"phase Unknown, first poll",
       podOf(R"({"phase":"Unknown"})"),
       {},
       "",
       "the node running this job is unreachable; waiting for it to come back"},
      {"phase Unknown within the timeout", podOf(R"({"phase":"Unknown"})"), 299, "",
       "the node running this job is unreachable; waiting for it to come back"},
      {"phase Unknown past the timeout", podOf(R"({"phase":"Unknown"})"), 300,
       "runner_system_failure", "the node running this job has been unreachable for 5m0s"},
      {"the timeout written with minutes and seconds",
       podOf(R"({"phase":"Unknown","reason":"NodeLost"})"), 100, "runner_system_failure",
       "the node running this job has been unreachable for 1m30s", false, 90},
      {"NodeLost with another phase only waits",
       podOf(R"({"phase":"Running","reason":"nodelost"})"),
       {},
       "",
       "the node running this job is unreachable; waiting for it to come back"},
      {"deadline",
       podOf(R"({"phase":"Failed","reason":"DeadlineExceeded","message":"m"})"),
       {},
       "job_execution_timeout",
       "the job pod reached its deadline"},
      {"deadline reason compared exactly",
       podOf(R"({"phase":"Failed","reason":"deadlineExceeded","message":" late "})"),
       {},
       "runner_system_failure",
       "the job pod failed: deadlineExceeded  late"},
      {"init containers are looked at first",
       podOf(fmt::format(R"({{"phase":"Pending","initContainerStatuses":[{}],
                             "containerStatuses":[{}]}})",
                         st("prepare", waitingState("ImagePullBackOff", "back-off"), "helper:1"),
                         st("build", waitingState("ErrImagePull", "x"), "job:1"))),
       {},
       "image_pull_failure",
       "the image helper:1 of the prepare container could not be pulled: back-off"},
      {"other waiting reasons are passed over; a service's pull failure fails the job",
       podOf(fmt::format(
           R"({{"phase":"Pending","containerStatuses":[{},{},{}]}})",
           st("build", waitingState("ContainerCreating")),
           st("helper", waitingState("PodInitializing")),
           st("svc-0-db", waitingState("ErrImageNeverPull", " not present\n"), "postgres:16"))),
       {},
       "image_pull_failure",
       "the image postgres:16 of the svc-0-db container could not be pulled: not present"},
      {"auth hint",
       podOf(fmt::format(R"({{"phase":"Pending","containerStatuses":[{}]}})",
                         st("build", pull_auth, "r/p:1"))),
       {},
       "image_pull_failure",
       "the image r/p:1 of the build container could not be pulled: failed to pull: "
       "unauthorized: authentication required (this looks like an authentication problem: set "
       "DOCKER_AUTH_CONFIG or kubernetes.image_pull_secrets)"},
      {"a container that cannot be made",
       podOf(fmt::format(
           R"({{"phase":"Pending","containerStatuses":[{}]}})",
           st("helper", waitingState("CreateContainerConfigError", "secret \"s\" not found ")))),
       {},
       "runner_system_failure",
       "the helper container could not be created: secret \"s\" not found"},
      {"build killed for memory",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{}]}})",
                         st("build", ended("OOMKilled", 137)), st("helper", kRunning))),
       {},
       "runner_system_failure",
       "the build container was killed because it reached its memory limit; raise "
       "kubernetes.build.memory_limit or the job's memory request"},
      {"helper killed for memory",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{}]}})",
                         st("build", kRunning), st("helper", ended("OOMKilled", 137)))),
       {},
       "runner_system_failure",
       "the helper container was killed because it reached its memory limit; raise "
       "kubernetes.helper.memory_limit or the job's memory request"},
      {"a job container that ended",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{}]}})",
                         st("build", ended("Error", 2, " boom\n")), st("helper", kRunning))),
       {},
       "runner_system_failure",
       "the build container ended unexpectedly with exit code 2 (Error  boom)"},
      {"an ended service does not fail the job",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{},{}]}})",
                         st("build", kRunning), st("helper", kRunning),
                         st("svc-0", ended("OOMKilled", 137)))),
       {},
       "",
       "",
       true},
      {"an ended init container is judged by the phase",
       podOf(fmt::format(R"({{"phase":"Failed","initContainerStatuses":[{}]}})",
                         st("prepare", ended("Error", 1)))),
       {},
       "runner_system_failure",
       "the job pod failed: "},
      {"failed phase with reason and message",
       podOf(R"({"phase":"Failed","reason":"UnexpectedAdmissionError","message":"no GPU"})"),
       {},
       "runner_system_failure",
       "the job pod failed: UnexpectedAdmissionError no GPU"},
      {"pending: the scheduler's explanation first",
       podOf(fmt::format(
           R"({{"phase":"Pending","conditions":[{{"type":"PodScheduled","status":"False",
               "message":"0/3 nodes are available"}}],"containerStatuses":[{}]}})",
           st("build", waitingState("ContainerCreating")))),
       {},
       "",
       "0/3 nodes are available"},
      {"pending: an unscheduled pod without a message names the waiting container",
       podOf(fmt::format(
           R"({{"phase":"Pending","conditions":[{{"type":"PodScheduled","status":"False"}}],
               "initContainerStatuses":[{}],"containerStatuses":[{}]}})",
           st("prepare", waitingState("PodInitializing")),
           st("build", waitingState("ContainerCreating")))),
       {},
       "",
       "the prepare container is PodInitializing"},
      {"pending with nothing to tell",
       podOf(R"({"phase":"Pending"})"),
       {},
       "",
       "waiting for the pod to start"},
      {"succeeded",
       podOf(R"({"phase":"Succeeded"})"),
       {},
       "runner_system_failure",
       "the job pod ended before the job did"},
      {"ready",
       podOf(fmt::format(R"({{"phase":"Running",{}}})", kBuildHelperRunning)),
       {},
       "",
       "",
       true},
      {"helper not running yet",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{}]}})",
                         st("build", kRunning), st("helper", waitingState("ContainerCreating")))),
       {},
       "",
       "the helper container is ContainerCreating"},
      {"the first status of a name counts",
       podOf(fmt::format(R"({{"phase":"Running","containerStatuses":[{},{},{}]}})",
                         st("build", R"({})"), st("build", kRunning), st("helper", kRunning))),
       {},
       "",
       "waiting for the pod to start"},
  };
  // Read once and used both for the start of the outage and as the current time, so a row's age is
  // exact. With two readings the 299-second case could drift over its limit on a slow machine.
  const rt::TimePoint now = rt::Clock::now();
  for (const Row& row : rows) {
    // Adds the row's name to each failure inside the loop. The expectations do not stop the test,
    // so one run shows every broken row.
    SCOPED_TRACE(row.name);
    std::optional<rt::TimePoint> since;
    // For 100 seconds against a timeout of 90, the outage starts at now minus 100 seconds and the
    // pod has been lost for longer than allowed.
    if (row.lost_for_seconds) since = now - seconds(*row.lost_for_seconds);
    // The pointer refers to the pod held by the row, which outlives the call.
    const PodVerdict v =
        classifyPod(row.pod ? &*row.pod : nullptr, since, now, seconds(row.timeout_seconds));
    // Whether the verdict is final is derived from want_reason, so a final row must name its
    // reason.
    EXPECT_EQ(v.final, !row.want_reason.empty());
    EXPECT_EQ(v.ready, row.want_ready);
    EXPECT_EQ(v.reason, row.want_reason);
    // A row expects either a message or a waiting text, and want_reason picks which one is
    // compared. For a ready row want_text is empty, which checks that no waiting text is left
    // over.
    EXPECT_EQ(row.want_reason.empty() ? v.waiting : v.message, row.want_text);
    // Exactly one outcome.
    EXPECT_EQ(int(v.final) + int(v.ready) + int(!v.waiting.empty()), 1);
  }
}

// Covers the text test behind the hint about DOCKER_AUTH_CONFIG, separately from any pod.
TEST(ClassifyPodTest, LooksLikeAuthFailure) {
  // Mixed spellings such as "DENIED" and "Forbidden" show that letter case must not matter.
  for (std::string_view yes :
       {"unauthorized: authentication required", "DENIED: requested access to the resource",
        "403 Forbidden", "Authentication failed"}) {
    EXPECT_TRUE(looksLikeAuthFailure(yes)) << yes;
  }
  // The near miss is "no basic auth credentials": the word "auth" alone must not be enough. Empty
  // text must not match either.
  for (std::string_view no : {"", "manifest unknown", "no basic auth credentials", "not found"}) {
    EXPECT_FALSE(looksLikeAuthFailure(no)) << no;
  }
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
