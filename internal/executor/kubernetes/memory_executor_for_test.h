// Test support: executors of one job, and the parts that serve a created pod, whose cluster is
// a MemoryClient, so that the executor's own side of steps and transfers can be tested without
// a pod. Tests play the pod's part in command execution through the client's on_exec.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/executor/kubernetes/helper_channel.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/executor/kubernetes/pod_watch.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::kubernetes::testing {

class MemoryExecutorTest : public ::testing::Test {
 protected:
  MemoryExecutorTest() {
    runner_.Executor = "kubernetes";
    runner_.ResolvedToken = "bcrt_memory12" + std::string(35, 'm');
    runner_.Kubernetes = std::make_shared<config::Kubernetes>();
    runner_.Kubernetes->HelperImage = "helper:1";
    runner_.Kubernetes->NetworkPolicy.emplace();
    runner_.Kubernetes->Cache.emplace();
    job_.ID = 9;
    job_.ProjectID = "3";
    job_.Shell = "sh";
    job_.BuildsDir = "/builds";
    job_.CacheDir = "/cache";
    job_.ProjectDir = "/builds/p";
    job_.TmpDir = "/builds/p.tmp";
    job_.Timeout = std::chrono::hours(1);
    job_.Image = api::Image{.Name = "alpine:3"};
    job_.Log = &log_;
  }

  // A prepared executor of runner_ and job_ on a new MemoryClient (client_), whose commands
  // `exec` plays (none: every command succeeds).
  std::unique_ptr<Executor> makeExecutor(MemoryClient::ExecFunc exec) {
    auto client = std::make_unique<MemoryClient>();
    client_ = client.get();
    client_->on_exec = std::move(exec);
    auto e = std::make_unique<Executor>(
        runner_, job_,
        ClusterAccess{.Client = std::move(client),
                      .CheckPolicies = [](const rt::Scope&, kube::Client&, std::string_view) {
                        return PolicySupport{.Supported = true};
                      }});
    EXPECT_FALSE(e->Prepare(rt::Scope()));
    return e;
  }

  config::Runner runner_;
  Job job_;
  rt::StringWriter log_;
  MemoryClient* client_ = nullptr;
};

// The pod watch and the helper channel of one running pod ("job-pod" in "default"), as an
// executor composes them.
class MemoryPodTest : public ::testing::Test {
 protected:
  MemoryPodTest() { restartPod(); }

  // A new running pod, with a new watch and channel that know nothing of the pod before it.
  void restartPod() {
    helper_.reset();
    watch_.reset();
    (void)client_.Delete<kube::Pod>(rt::Scope(), ns_, pod_name_);
    kube::Pod pod;
    pod.Metadata = kube::ObjectMeta{};
    pod.Metadata.value.Name = pod_name_;
    EXPECT_TRUE(client_.Create(rt::Scope(), ns_, pod));
    watch_ = std::make_unique<PodWatch>(PodWatch::Context{
        .pod = PodRef{client_, ns_, pod_name_},
        .section = section_,
        .progress = [this](std::string_view line) { (void)log_.Write(std::string(line) + "\n"); },
        .warn = [this](std::string_view text) { (void)log_.Write(std::string(text) + "\n"); }});
    helper_ = std::make_unique<HelperChannel>(PodRef{client_, ns_, pod_name_}, watch_->failure(),
                                              [this](const rt::Scope& scope, const rt::Error& ran) {
                                                return watch_->FailureAfter(scope, ran);
                                              });
  }

  // Changes the stored pod's status as the kubelet would.
  void setPodStatus(const std::function<void(kube::PodStatus&)>& edit) {
    auto pod = client_.Object<kube::Pod>(ns_, pod_name_);
    edit(pod.Status.value);
    client_.Put(ns_, pod);
  }

  config::Kubernetes section_;
  MemoryClient client_;
  const std::string ns_ = "default";
  const std::string pod_name_ = "job-pod";
  rt::StringWriter log_;
  std::unique_ptr<PodWatch> watch_;
  std::unique_ptr<HelperChannel> helper_;
};

}  // namespace brelmoth::executor::kubernetes::testing
