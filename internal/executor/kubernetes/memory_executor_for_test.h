// Test support: executors of one job whose cluster is a MemoryClient, so that the executor's
// own side of steps and transfers can be tested without a pod. Tests play the pod's part in
// command execution through the client's on_exec.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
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
  std::unique_ptr<Executor> makeExecutor(std::function<rt::Error(const kube::ExecOptions&)> exec) {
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

}  // namespace brelmoth::executor::kubernetes::testing
