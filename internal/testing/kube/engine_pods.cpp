/*
 * Runs the fake API server's pods as containers on the Docker Engine, one worker thread per pod.
 * PodCreated files a shared record under the pod's uid and spawns a worker, which goes through
 * scheduling, images, volumes, sandbox, init containers and main containers in that order, then
 * polls the Engine and copies what it finds into the stored pod. PodDeleting and KillPod raise
 * flags in the record and wake the worker through a condition variable; Teardown later runs on the
 * worker's own thread. Attach has to come before the first pod, and Shutdown joins the workers
 * before it sweeps up what is left of the run.
 */
#include "internal/testing/kube/engine_pods.h"

#include <chrono>

#include "internal/rt/crypto.h"
#include "internal/rt/rfc3339.h"
#include "internal/testing/engine_testbed.h"
#include "internal/testing/kube/engine_pods_impl.h"
#include "internal/testing/kube/pod_translate.h"

namespace brelmoth::testing::kube {
namespace {

using namespace std::chrono_literals;

std::string nowText() {
  return rt::FormatRFC3339(std::chrono::system_clock::now(), rt::Fraction::kNone);
}

// An Engine time ("2026-12-17T12:00:00.123456789Z") as the API writes times: whole seconds.
std::string apiTime(const std::string& engine_time) {
  auto t = rt::ParseRFC3339(engine_time);
  if (!t) return nowText();
  return rt::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->time),
      rt::Fraction::kNone);
}

// Both labels go on objects that belong to a single pod; Shutdown finds leftovers by the run label
// alone.
engine::Labels labelsFor(const std::string& run, const std::string& uid) {
  return engine::Labels{{std::string(kTestRunLabel), run}, {std::string(kPodLabel), uid}};
}

// Builds the "waiting" form of a container state; an empty message is left out of the object
// instead of being written as "".
Json waiting(const std::string& reason, const std::string& message = "") {
  Json w = {{"reason", reason}};
  if (!message.empty()) w["message"] = message;
  return {{"waiting", w}};
}

// Drives one pod from scheduling to removal.
class PodWorker {
 public:
  PodWorker(EnginePods::Impl& impl, PodRecord& rec)
      : impl_(impl), rec_(rec), server_(*impl.server), scope_(impl.root) {}
  void Run();

 private:
  using Update = std::function<bool(Json&)>;
  // Edits the pod in the server's store, found by namespace and name. The callbacks in this class
  // return false when they left the pod as it was.
  bool update(const Update& fn) { return server_.Store().Update("pods", rec_.ns, rec_.name, fn); }
  void event(const std::string& type, const std::string& reason, const std::string& message) {
    server_.RecordEvent(rec_.pod, type, reason, message);
  }
  void setState(const std::string& name, bool init, Json state, bool ready = false,
                const std::string& id = "");
  void schedule();
  bool ensureImages();
  bool makeVolumes();
  bool startSandbox();
  std::optional<std::string> createContainer(const Json& container, bool init);
  bool runInitContainers();
  bool startContainers();
  void monitor();
  // Reads a container's state into the pod; true when it has terminated.
  bool observe(const std::string& name, bool init, int* exit_code);
  void failPod(const std::string& reason, const std::string& message);
  // Reads the copy taken at creation, so changes made through update(), such as nodeName, do not
  // show up here.
  const Json& spec() const { return rec_.pod["spec"]; }

  EnginePods::Impl& impl_;
  // Stays valid for the worker's whole life because the thread's lambda in PodCreated shares
  // ownership of the record, even after the map has dropped it.
  PodRecord& rec_;
  FakeKubeServer& server_;
  rt::Scope scope_;
  std::map<std::string, std::string> volume_names_;  // pod volume -> Engine volume
  // The active deadline counts from here, so time spent on image pulls and init containers uses it
  // up too.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Looks the container up by name in the status list that schedule() laid out; a name that is not
// listed changes nothing. monitor() calls this on every poll through observe(), so an unchanged
// state and readiness return false early.
void PodWorker::setState(const std::string& name, bool init, Json state, bool ready,
                         const std::string& id) {
  update([&](Json& pod) {
    Json& list = pod["status"][init ? "initContainerStatuses" : "containerStatuses"];
    for (Json& s : list) {
      if (s["name"] != name) continue;
      if (s["state"] == state && s["ready"] == ready) return false;
      s["state"] = state;
      s["ready"] = ready;
      s["started"] = state.contains("running");
      // An empty id keeps the containerID already recorded, which lets waiting states be set
      // before any container exists.
      if (!id.empty()) s["containerID"] = "docker://" + id;
      return true;
    }
    return false;
  });
}

// Lays out the whole status that later steps only modify: setState() and monitor() search the
// lists and conditions written here, so this has to run first.
void PodWorker::schedule() {
  bool has_init = spec().contains("initContainers") && !spec()["initContainers"].empty();
  update([&](Json& pod) {
    pod["spec"]["nodeName"] = "fake-node";
    Json& st = pod["status"];
    st["hostIP"] = "127.0.0.1";
    st["startTime"] = nowText();
    st["conditions"] = Json::array();
    for (const char* type : {"PodScheduled", "Initialized", "ContainersReady", "Ready"}) {
      // Without init containers the pod counts as initialized at once; otherwise
      // runInitContainers() turns the condition to True after the last one succeeds.
      bool yes = std::string_view(type) == "PodScheduled" ||
                 (std::string_view(type) == "Initialized" && !has_init);
      st["conditions"].push_back({{"type", type},
                                  {"status", yes ? "True" : "False"},
                                  {"lastProbeTime", nullptr},
                                  {"lastTransitionTime", nowText()}});
    }
    for (const char* list : {"initContainers", "containers"}) {
      bool init = std::string_view(list) == "initContainers";
      Json statuses = Json::array();
      for (const Json& c : pod["spec"].value(list, Json::array())) {
        statuses.push_back(
            {{"name", c["name"]},
             {"image", c["image"]},
             {"imageID", ""},
             {"ready", false},
             {"started", false},
             {"restartCount", 0},
             {"state", waiting(init || !has_init ? "ContainerCreating" : "PodInitializing")}});
      }
      if (!statuses.empty()) st[init ? "initContainerStatuses" : "containerStatuses"] = statuses;
    }
    return true;
  });
  event("Normal", "Scheduled",
        fmt::format("Successfully assigned {}/{} to fake-node", rec_.ns, rec_.name));
}

// Goes through init images first, then main ones, and stops at the first that cannot be had. The
// phase is left alone on failure: the container shows the waiting reason and the pod stays as it
// is until it is deleted or killed.
bool PodWorker::ensureImages() {
  std::vector<Json> secrets;
  for (const Json& ref : spec().value("imagePullSecrets", Json::array())) {
    auto s = server_.Store().Get(*FindResource("", "secrets"), rec_.ns, ref.value("name", ""));
    if (s) secrets.push_back(*s);
  }
  for (const char* list : {"initContainers", "containers"}) {
    for (const Json& c : spec().value(list, Json::array())) {
      std::string image = c.value("image", "");
      std::string policy = c.value("imagePullPolicy", "");
      bool local = impl_.Engine().InspectImage(scope_, image, std::nullopt).has_value();
      // An empty policy acts like IfNotPresent: a local image is used, a missing one is pulled.
      // Never also ends here when the image is local, so the branch below sees it only for a
      // missing image.
      if (local && policy != "Always") {
        event("Normal", "Pulled",
              fmt::format("Container image \"{}\" already present on machine", image));
        continue;
      }
      std::string why;
      if (policy == "Never") {
        why = fmt::format("Container image \"{}\" is not present with pull policy of Never", image);
      } else {
        event("Normal", "Pulling", fmt::format("Pulling image \"{}\"", image));
        rt::Error err = impl_.Engine().PullImage(scope_.WithTimeout(rt::Duration(60s)), image,
                                                 std::nullopt, RegistryAuthFor(image, secrets));
        if (!err || local) continue;  // Always falls back on the local image
        why = err.Message();
      }
      std::string reason = policy == "Never" ? "ErrImageNeverPull" : "ErrImagePull";
      std::string message =
          policy == "Never" ? why : fmt::format("failed to pull image \"{}\": {}", image, why);
      setState(c["name"], std::string_view(list) == "initContainers", waiting(reason, message));
      event("Warning", "Failed", "Failed to pull image \"" + image + "\": " + why);
      event("Warning", "Failed", "Error: " + reason);
      return false;
    }
  }
  return true;
}

// Makes the Engine volumes and fills volume_names_, which startSandbox() and createContainer() use
// to turn a pod volume's name into its Engine volume. It must therefore run before both.
bool PodWorker::makeVolumes() {
  for (const Json& v : spec().value("volumes", Json::array())) {
    engine::VolumeCreate create;
    create.Labels = labelsFor(impl_.options.run, rec_.uid);
    std::string vname = v.value("name", "");
    bool owned = true;
    if (v.contains("persistentVolumeClaim")) {
      // The name depends only on namespace and claim, so two pods using claim "data" in namespace
      // "dev" both ask for "fk-pvc-dev-data" and share its content.
      create.Name = "fk-pvc-" + rec_.ns + "-" + v["persistentVolumeClaim"].value("claimName", "");
      create.Labels = engine::Labels{{std::string(kTestRunLabel), impl_.options.run}};
      owned = false;  // a claim outlives its pods
    } else if (v.contains("emptyDir")) {
      // Part of the uid keeps volumes of the same name in different pods apart: uid "1a2b3c4d-..."
      // with volume "tmp" gives "fk-1a2b3c4d-tmp".
      create.Name = "fk-" + rec_.uid.substr(0, 8) + "-" + vname;
      const Json& dir = v["emptyDir"];
      if (dir.value("medium", "") == "Memory") {
        engine::OrderedMap<std::string> opts{{"type", "tmpfs"}, {"device", "tmpfs"}};
        if (dir.contains("sizeLimit")) {
          // The limit may be a JSON string such as "64Mi" or a bare number, which dump() turns
          // into text. "64Mi" is 67108864 bytes and gives the mount option "size=67108864"; a
          // quantity that cannot be read leaves the size option out.
          auto bytes =
              ParseQuantity(dir["sizeLimit"].is_string() ? dir["sizeLimit"].get<std::string>()
                                                         : dir["sizeLimit"].dump());
          if (bytes) opts.emplace_back("o", fmt::format("size={}", static_cast<int64_t>(*bytes)));
        }
        create.DriverOpts = opts;
      }
    } else {
      continue;  // containers mounting it fail with CreateContainerConfigError
    }
    auto made = impl_.Engine().CreateVolume(scope_, create);
    if (!made) {
      failPod("",
              "the test bed could not make the volume " + vname + ": " + made.error().Message());
      return false;
    }
    std::lock_guard lock(impl_.mu);
    // Teardown removes the volumes listed here. Claim volumes stay off the list, so they survive
    // the pod and go only in Shutdown's sweep.
    if (owned) rec_.volumes.push_back(create.Name.value);
    volume_names_[vname] = create.Name.value;
  }
  return true;
}

// Creates the container whose network the pod's containers join, so it has to be running before
// any of them is created. A failure here marks the pod Failed, since nothing else could start.
bool PodWorker::startSandbox() {
  engine::ContainerConfig config;
  config.Image = impl_.options.sandbox_image;
  // The sandbox has no work of its own; sleeping for 2147483647 seconds, about 68 years, keeps it
  // up until Teardown removes it by force.
  config.Cmd = std::vector<std::string>{"sleep", "2147483647"};
  // A DNS label holds at most 63 characters while a pod name may be longer, so the host name is
  // cut.
  config.Hostname = rec_.name.substr(0, 63);
  config.Labels = labelsFor(impl_.options.run, rec_.uid);
  engine::HostConfig host;
  // The sandbox holds every volume for the pod's life, as a kubelet does: a memory volume the
  // init containers wrote keeps its content (and its mount points) for the containers after.
  std::vector<engine::Mount> mounts;
  for (const auto& [name, source] : volume_names_) {
    mounts.push_back(
        engine::Mount{.Type = "volume", .Source = source, .Target = "/fk-volumes/" + name});
  }
  if (!mounts.empty()) host.Mounts = std::move(mounts);
  // The pod's host aliases: its containers share the sandbox's /etc/hosts.
  std::vector<std::string> hosts;
  for (const Json& alias : rec_.pod["spec"].value("hostAliases", Json::array())) {
    for (const Json& name : alias.value("hostnames", Json::array())) {
      hosts.push_back(name.get<std::string>() + ":" + alias.value("ip", ""));
    }
  }
  if (!hosts.empty()) host.ExtraHosts = std::move(hosts);
  auto made = impl_.Engine().CreateContainer(scope_, config, host, {}, std::nullopt,
                                             "fk-" + rec_.uid.substr(0, 8) + "-sandbox");
  if (!made) {
    failPod("", "the test bed could not make the pod sandbox: " + made.error().Message());
    return false;
  }
  {
    std::lock_guard lock(impl_.mu);
    // Recorded before the start, so that Teardown also removes a sandbox that was created but
    // failed to start.
    rec_.sandbox = made->Id.value;
  }
  if (rt::Error err = impl_.Engine().StartContainer(scope_, made->Id.value)) {
    failPod("", "the test bed could not start the pod sandbox: " + err.Message());
    return false;
  }
  // Stands in when the inspection fails or no network reports an address; with several networks
  // the last non-empty address wins.
  std::string ip = "127.0.0.1";
  if (auto info = impl_.Engine().InspectContainer(scope_, made->Id.value)) {
    for (const auto& [net, ep] : info->NetworkSettings.value.Networks.value) {
      if (!ep.IPAddress.value.empty()) ip = ep.IPAddress.value;
    }
  }
  update([&](Json& pod) {
    pod["status"]["podIP"] = ip;
    pod["status"]["podIPs"] = {{{"ip", ip}}};
    return true;
  });
  return true;
}

// Creates the Engine container; its ID, or nullopt after the failure was recorded.
std::optional<std::string> PodWorker::createContainer(const Json& c, bool init) {
  std::string name = c.value("name", "");
  // The plan gets its volumes and secrets through the two callbacks. Secrets are read from the
  // store at this moment, so one added after the pod but before this container is still found.
  ContainerPlan plan = PlanContainer(
      rec_.pod, c, rec_.sandbox,
      [&](const std::string& v) {
        auto it = volume_names_.find(v);
        return it == volume_names_.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [&](const std::string& secret) -> std::optional<Json> {
        auto found = server_.Store().Get(*FindResource("", "secrets"), rec_.ns, secret);
        if (!found) return std::nullopt;
        return *found;
      });
  if (plan.config_error) {
    // Nothing exists on the Engine yet, so no ID is recorded; observe() then skips this container
    // and the waiting reason stays visible.
    setState(name, init, waiting("CreateContainerConfigError", *plan.config_error));
    event("Warning", "Failed", "Error: " + *plan.config_error);
    return std::nullopt;
  }
  plan.config.Labels = labelsFor(impl_.options.run, rec_.uid);
  auto made = impl_.Engine().CreateContainer(scope_, plan.config, plan.host, {}, std::nullopt,
                                             "fk-" + rec_.uid.substr(0, 8) + "-" + name);
  if (!made) {
    setState(name, init, waiting("CreateContainerError", made.error().Message()));
    event("Warning", "Failed", "Error: " + made.error().Message());
    return std::nullopt;
  }
  {
    std::lock_guard lock(impl_.mu);
    // Recorded before the start so that Teardown removes the container even if starting fails. The
    // lock is needed because ContainerId() reads the map from other threads.
    rec_.ids[name] = made->Id.value;
  }
  event("Normal", "Created", "Created container " + name);
  if (rt::Error err = impl_.Engine().StartContainer(scope_, made->Id.value)) {
    // The container never ran, so startedAt is the Unix epoch and only finishedAt carries a real
    // time.
    Json term = {{"terminated",
                  {{"exitCode", 128},
                   {"reason", "StartError"},
                   {"message", err.Message()},
                   {"startedAt", "1970-01-01T00:00:00Z"},
                   {"finishedAt", nowText()},
                   {"containerID", "docker://" + made->Id.value}}}};
    setState(name, init, term, false, made->Id.value);
    event("Warning", "Failed", "Error: " + err.Message());
    // A failed start still returns the ID, because the container exists; nullopt is kept for
    // containers that were not created.
    return made->Id.value;
  }
  event("Normal", "Started", "Started container " + name);
  return made->Id.value;
}

// False covers everything short of an observed end: no container yet, a failed inspection, created
// or running. A passing Engine error is thus never taken for an exit. exit_code is written only on
// true and may be null.
bool PodWorker::observe(const std::string& name, bool init, int* exit_code) {
  std::string id;
  {
    std::lock_guard lock(impl_.mu);
    auto it = rec_.ids.find(name);
    if (it == rec_.ids.end()) return false;
    id = it->second;
  }
  auto info = impl_.Engine().InspectContainer(scope_, id);
  if (!info) return false;
  const engine::ContainerState& st = info->State.value;
  if (st.Running.value) {
    // No probes are run: a main container counts as ready as soon as it runs, while an init
    // container never does.
    setState(name, init, {{"running", {{"startedAt", apiTime(st.StartedAt.value)}}}}, !init, id);
    return false;
  }
  // A container that has not run has no exit to report; leaving its status alone keeps what
  // createContainer() recorded, such as a StartError.
  if (st.Status.value == "created") return false;
  int code = static_cast<int>(st.ExitCode.value);
  // The memory kill takes precedence over the exit code: code 137 with OOMKilled set gives
  // "OOMKilled", 137 without it "Error", and 0 "Completed".
  std::string reason = st.OOMKilled.value ? "OOMKilled" : code == 0 ? "Completed" : "Error";
  Json term = {{"exitCode", code},
               {"reason", reason},
               {"startedAt", apiTime(st.StartedAt.value)},
               {"finishedAt", apiTime(st.FinishedAt.value)},
               {"containerID", "docker://" + id}};
  if (!st.Error.value.empty()) term["message"] = st.Error.value;
  setState(name, init, {{"terminated", term}}, false, id);
  if (exit_code) *exit_code = code;
  return true;
}

// The first failure wins: once the phase is Failed, later calls leave its reason and message as
// they are. Empty arguments leave those fields unset.
void PodWorker::failPod(const std::string& reason, const std::string& message) {
  update([&](Json& pod) {
    Json& st = pod["status"];
    if (st.value("phase", "") == "Failed") return false;
    st["phase"] = "Failed";
    if (!reason.empty()) st["reason"] = reason;
    if (!message.empty()) st["message"] = message;
    return true;
  });
}

// Runs the init containers strictly in order, polling each to its end before creating the next.
// False means that one could not be created or failed, or that the pod is going away; the main
// containers are then not started.
bool PodWorker::runInitContainers() {
  for (const Json& c : spec().value("initContainers", Json::array())) {
    std::string name = c.value("name", "");
    if (!createContainer(c, true)) return false;
    int code = 0;
    while (!observe(name, true, &code)) {
      // Pause() returns false only for a shutdown, so deletion and kill have to be tested
      // separately.
      if (!impl_.Pause(rec_, 100ms) || rec_.deleting || rec_.killed) return false;
    }
    if (code != 0) {
      // Any non-zero exit fails the pod for good, as containers are never restarted. Reason and
      // message stay empty, since the container's own status tells what happened.
      failPod("", "");
      return false;
    }
  }
  update([&](Json& pod) {
    for (Json& cond : pod["status"]["conditions"]) {
      if (cond["type"] == "Initialized") cond["status"] = "True";
    }
    // The main containers leave PodInitializing here, before startContainers() creates them.
    for (Json& s : pod["status"]["containerStatuses"]) s["state"] = waiting("ContainerCreating");
    return true;
  });
  return true;
}

bool PodWorker::startContainers() {
  bool all = true;
  // createContainer() stands to the left of && so that it runs for every container, even after an
  // earlier one failed.
  for (const Json& c : spec()["containers"]) all = createContainer(c, false).has_value() && all;
  update([&](Json& pod) {
    // Only a Pending pod moves on, so a phase set to Failed meanwhile is not overwritten. The move
    // happens even when some container could not be created.
    if (pod["status"].value("phase", "") == "Pending") pod["status"]["phase"] = "Running";
    return true;
  });
  return all;
}

// Follows the containers until the pod is deleted, evicted or shut down: states, readiness,
// the phase, and the active deadline.
void PodWorker::monitor() {
  std::optional<int64_t> deadline;
  if (spec().contains("activeDeadlineSeconds"))
    deadline = spec()["activeDeadlineSeconds"].get<int64_t>();
  while (!rec_.deleting && !rec_.killed) {
    bool all_done = true, all_ok = true, all_ready = true;
    // observe() writes the container states into the stored pod first; the update below then
    // derives conditions and phase from them. A container that was never created counts as not
    // ended, which keeps the pod from reaching a final phase.
    for (const Json& c : spec()["containers"]) {
      int code = 0;
      bool ended = observe(c["name"], false, &code);
      all_done = all_done && ended;
      all_ok = all_ok && ended && code == 0;
    }
    update([&](Json& pod) {
      Json& st = pod["status"];
      for (const Json& s : st.value("containerStatuses", Json::array())) {
        // Readiness comes from the stored statuses, so one container that has ended or is still
        // waiting makes the whole pod not ready.
        all_ready = all_ready && s.value("ready", false);
      }
      bool changed = false;
      for (Json& cond : st["conditions"]) {
        std::string want = all_ready ? "True" : "False";
        if ((cond["type"] == "Ready" || cond["type"] == "ContainersReady") &&
            cond["status"] != want) {
          cond["status"] = want;
          cond["lastTransitionTime"] = nowText();
          changed = true;
        }
      }
      std::string reason = st.value("reason", "");
      // A phase is final only when all main containers have ended: exits 0 and 0 give Succeeded, 0
      // and 3 give Failed, and 0 beside a running one changes nothing. A pod that already has a
      // reason, such as DeadlineExceeded, keeps its phase.
      if (reason.empty() && all_done &&
          st.value("phase", "") != (all_ok ? "Succeeded" : "Failed")) {
        st["phase"] = all_ok ? "Succeeded" : "Failed";
        changed = true;
      }
      return changed;
    });
    // A pod whose containers have all ended is past its deadline's reach, so a late check cannot
    // turn Succeeded into Failed.
    if (deadline && !all_done &&
        std::chrono::steady_clock::now() - started_ > std::chrono::seconds(*deadline)) {
      failPod("DeadlineExceeded", "Pod was active on the node longer than the specified deadline");
      event("Normal", "DeadlineExceeded",
            "Pod was active on the node longer than the specified deadline");
      // Leaves the killing to Run(), which treats a missed deadline just like a KillPod() from
      // outside.
      rec_.killed = true;
      break;
    }
    if (!impl_.Pause(rec_, 200ms)) return;
  }
}

void PodWorker::Run() {
  schedule();
  bool ok =
      ensureImages() && makeVolumes() && startSandbox() && runInitContainers() && startContainers();
  (void)ok;  // a pod that could not start waits, like its containers, for its deletion
  // Runs after a failed start as well, so that the deadline, a kill or a deletion still takes
  // effect on a pod stuck at an early step.
  monitor();
  if (rec_.killed) {
    std::vector<std::string> ids;
    {
      // The IDs are copied so that the Engine calls below run without the mutex, which observe()
      // takes itself and which other threads need for their lookups.
      std::lock_guard lock(impl_.mu);
      for (const auto& [name, id] : rec_.ids) ids.push_back(id);
    }
    for (const std::string& id : ids) (void)impl_.Engine().KillContainer(scope_, id, "SIGKILL");
    for (const char* list : {"initContainers", "containers"}) {
      for (const Json& c : spec().value(list, Json::array())) {
        // Monitoring is over by now, so this last pass is what records the exit codes of the
        // killed containers.
        observe(c["name"], std::string_view(list) == "initContainers", nullptr);
      }
    }
  }
  while (!rec_.deleting && impl_.Pause(rec_, 1s)) {
  }
}

}  // namespace

// Gives "" both for an unknown pod and for a container that has not been created yet.
std::string EnginePods::Impl::ContainerId(const std::string& uid, const std::string& container) {
  std::lock_guard lock(mu);
  auto it = pods.find(uid);
  if (it == pods.end()) return "";
  auto c = it->second->ids.find(container);
  return c == it->second->ids.end() ? "" : c->second;
}

// Waits up to d, but ends early on shutdown, deletion or kill. Only shutdown gives false; callers
// must check the record's other flags themselves.
bool EnginePods::Impl::Pause(PodRecord& rec, std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return shut || rec.deleting || rec.killed; });
  return !shut;
}

void EnginePods::Impl::RunPod(PodRecord& rec) {
  PodWorker(*this, rec).Run();
  Teardown(rec);
}

// Stops the pod's containers within its grace period, removes its Engine objects and then,
// for a deletion, the pod.
void EnginePods::Impl::Teardown(PodRecord& rec) {
  // A new scope is needed because Shutdown cancels the root scope, and the clean-up has to reach
  // the Engine even then.
  rt::Scope scope = rt::Scope().WithTimeout(rt::Duration(std::chrono::minutes(2)));
  std::vector<std::string> ids, volumes;
  std::string sandbox;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, id] : rec.ids) ids.push_back(id);
    volumes = rec.volumes;
    sandbox = rec.sandbox;
  }
  std::optional<Json> current;
  if (auto p = server->Store().Get(*FindResource("", "pods"), rec.ns, rec.name)) current = *p;
  // The grace period comes from the stored pod, with 30 seconds as the default. If the pod is
  // already gone from the store it is 0, and a container still running at the first check gets
  // SIGKILL.
  int64_t grace = current ? current->value("metadata", Json::object())
                                .value("deletionGracePeriodSeconds", int64_t{30})
                          : 0;
  if (rec.deleting && current) {
    for (const auto& [name, id] : rec.ids) {
      server->RecordEvent(*current, "Normal", "Killing", "Stopping container " + name);
    }
  }
  // All containers get SIGTERM before any is waited for, so they shut down side by side.
  for (const std::string& id : ids) (void)Engine().KillContainer(scope, id, "SIGTERM");
  // One limit covers the whole pod: with 30 seconds of grace, a first container that takes 20
  // leaves 10 for the next. A shutdown cuts the wait short.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
  for (const std::string& id : ids) {
    for (;;) {
      auto info = Engine().InspectContainer(scope, id);
      if (!info || !info->State.value.Running.value) break;
      if (std::chrono::steady_clock::now() >= until || shut) {
        (void)Engine().KillContainer(scope, id, "SIGKILL");
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  // The sandbox joins the list only now, so it gets no SIGTERM and is removed last, after the
  // containers that use its network.
  if (!sandbox.empty()) ids.push_back(sandbox);
  for (const std::string& id : ids) {
    (void)Engine().RemoveContainer(scope, id, engine::RemoveOptions{.Force = true});
  }
  // Volumes go after the containers, since the Engine refuses to remove one that is still in use.
  for (const std::string& v : volumes) (void)Engine().RemoveVolume(scope, v, true);
  // Only a deletion takes the pod out of the store; after a plain shutdown it stays there.
  if (rec.deleting) server->Store().Remove("pods", rec.ns, rec.name);
  // Set last, because PodCreated drops records marked done from the map.
  rec.done = true;
}

EnginePods::EnginePods(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.run.empty()) impl_->options.run = TestRunID();
  if (impl_->options.sandbox_image.empty()) impl_->options.sandbox_image = kJobImage;
}

EnginePods::~EnginePods() { Shutdown(); }

rt::Result<std::unique_ptr<EnginePods>> EnginePods::Connect(std::string run) {
  auto client = engine::NewClient({});
  if (!client) return rt::Fail(client.error());
  // Creating a client does not prove that an Engine is listening; the ping does, and its 10 second
  // limit keeps a dead socket from blocking the caller.
  if (auto ping = (*client)->Ping(rt::Scope().WithTimeout(rt::Duration(10s))); !ping) {
    return rt::Fail(rt::Wrap(ping.error(), "no Docker Engine answers"));
  }
  return std::make_unique<EnginePods>(Options{std::move(*client), std::move(run), ""});
}

const std::string& EnginePods::Run() const { return impl_->options.run; }

// Keeps a plain pointer without ownership. The workers use it right up to Teardown, so the server
// must outlive them.
void EnginePods::Attach(FakeKubeServer& server) { impl_->server = &server; }

void EnginePods::PodCreated(const Json& pod) {
  auto rec = std::make_shared<PodRecord>();
  rec->ns = pod["metadata"].value("namespace", "");
  rec->name = pod["metadata"].value("name", "");
  rec->uid = pod["metadata"].value("uid", "");
  rec->pod = pod;
  // Held through Spawn, so Shutdown cannot slip in between the check of shut and the start of the
  // thread; its Wait() would otherwise miss this worker.
  std::lock_guard lock(impl_->mu);
  if (impl_->shut) return;
  // Finished records are cleared out here, on the next creation, which keeps the map from growing
  // over a long run.
  for (auto it = impl_->pods.begin(); it != impl_->pods.end();) {
    if (it->second->done) {
      it = impl_->pods.erase(it);
    } else {
      ++it;
    }
  }
  impl_->pods[rec->uid] = rec;
  impl_->workers.Spawn("kube-pod", [this, rec] { impl_->RunPod(*rec); });
}

void EnginePods::PodDeleting(const Json& pod) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pods.find(pod["metadata"].value("uid", ""));
  if (it == impl_->pods.end()) {
    // Never started here (it came before the runtime): nothing runs, so it goes at once.
    impl_->server->Store().Remove("pods", pod["metadata"].value("namespace", ""),
                                  pod["metadata"].value("name", ""));
    return;
  }
  // Only signals the worker: the pod stays in the store until Teardown has stopped its containers
  // and removed it.
  it->second->deleting = true;
  impl_->cv.notify_all();
}

// Unlike a deletion this leaves the pod in the store: the worker kills the containers without
// grace, records their end and then waits for PodDeleting. An unknown uid is ignored.
void EnginePods::KillPod(const Json& pod) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pods.find(pod["metadata"].value("uid", ""));
  if (it == impl_->pods.end()) return;
  it->second->killed = true;
  impl_->cv.notify_all();
}

void EnginePods::Shutdown() {
  std::map<std::string, std::shared_ptr<PodRecord>> pods;
  {
    std::lock_guard lock(impl_->mu);
    // Makes a repeated call harmless, such as the destructor's after an explicit Shutdown.
    if (impl_->shut) return;
    impl_->shut = true;
    impl_->cv.notify_all();
    pods.swap(impl_->pods);
  }
  impl_->root.Cancel();
  // Must come before the sweep, as a worker still running could create objects after the lists
  // below were taken.
  impl_->workers.Wait();
  // Whatever is left of this run (claims' volumes, objects of a worker cut short) goes too.
  rt::Scope scope = rt::Scope().WithTimeout(rt::Duration(std::chrono::minutes(2)));
  // Matches on the run label alone, because claim volumes carry no pod label.
  engine::ListFilter filter{{std::string(kTestRunLabel) + "=" + impl_->options.run}};
  // All includes stopped containers. Containers go before volumes, so that no volume is still in
  // use when its turn comes.
  if (auto list = impl_->Engine().ListContainers(scope, {.All = true, .Filter = filter})) {
    for (const auto& c : *list) {
      (void)impl_->Engine().RemoveContainer(scope, c.Id.value, {.Force = true});
    }
  }
  if (auto list = impl_->Engine().ListVolumes(scope, filter)) {
    for (const auto& v : *list) (void)impl_->Engine().RemoveVolume(scope, v.Name.value, true);
  }
}

}  // namespace brelmoth::testing::kube
