// The state of FakeKubeServer, shared by its source files. Internal to the test bed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/rt/event.h"
#include "internal/rt/task_group.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::testing::kube {

// A scripted answer: a failure (status set) or a delay.
struct Fault {
  std::string method;
  std::string glob;
  int status = 0;  // 0: a delay
  std::chrono::milliseconds delay{0};
  int left = 1;
};

struct FakeKubeServer::Impl {
  Options options;
  std::string dir;
  TestCertificates certs;
  std::string admin_token;
  ObjectStore store;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  uint64_t generation = 0;                         // raised on every store change
  std::map<std::string, std::string> tokens;       // token -> user
  std::map<std::string, std::vector<Rule>> rules;  // user -> granted rights
  std::deque<Fault> faults;
  std::vector<RequestRecord> requests;
  std::atomic<uint64_t> log_cuts{0};
  std::set<std::string> started_pods;   // uids handed to the runtime
  std::set<std::string> deleting_pods;  // uids whose deletion the runtime knows of
  bool stopping = false;

  rt::TaskGroup controller;
  // Handlers use `server`, which stays valid while `http` is destroyed, and only once the
  // constructor set it: a connection can come in while `http` is still being assigned.
  HttpServer* server = nullptr;  // written once, before `published`
  rt::Event published;
  std::unique_ptr<HttpServer> http;  // last: destroyed first
};

}  // namespace brelmoth::testing::kube
