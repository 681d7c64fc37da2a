// Test support for code that needs a Docker Engine: the test bed's image names, a fixture
// that connects to the Engine and removes what a test created, and a registry with
// credentials on 127.0.0.1.
//
// The images are built by scripts/testbed.sh (make test); keep the names in step with it.
// Every Engine object a test creates must carry TestLabels(); TearDown removes every
// container, network and volume with the run's label, and the images the test registered.
// Under CI=true a missing Engine or image fails the test; elsewhere the test skips, saying why.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/rt/scope.h"

namespace brelmoth::testing {

// A busybox root file system: sh, cat, sleep, tar and the other applets.
inline constexpr std::string_view kJobImage = "brelmoth-test/job:latest";
// The runner's default helper image, as the test bed builds it: dash as /bin/sh, an nc that
// knows -z, busybox's tar.
inline constexpr std::string_view kHelperImage = "alpine:3.24";
// The label every test object carries; its value names the test run (one per process).
inline constexpr std::string_view kTestRunLabel = "com.brelmoth.test.run";

// The value of kTestRunLabel for this process.
const std::string& TestRunID();

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  engine::Engine& Engine() { return *engine_; }
  // A scope that ends after a generous limit, so that a hung Engine call fails the test.
  const rt::Scope& Scope() const { return scope_; }
  // The labels every object of the test carries, and the filter that finds them.
  static engine::Labels TestLabels();
  static engine::ListFilter TestFilter();
  // A container of the job image running `cmd` (not started), labelled, with `config`'s other
  // fields as given. Fails the test when it cannot be created.
  std::string CreateJobContainer(std::vector<std::string> cmd, engine::ContainerConfig config = {},
                                 engine::HostConfig host = {});
  // Removes the image `ref` (by the docker command) when the test ends.
  void RemoveImageAtEnd(std::string ref);

 private:
  std::unique_ptr<engine::Engine> engine_;
  rt::Scope scope_;
  std::vector<std::string> images_;
};

// Runs the docker command line; returns its exit code and output.
struct DockerOutput {
  int exit_code = -1;
  std::string output;
};
DockerOutput Docker(const std::vector<std::string>& args);

// A registry from Debian's docker-registry on a free port of 127.0.0.1, requiring these
// credentials (htpasswd, bcrypt). The Engine trusts 127.0.0.0/8 registries over plain HTTP.
// Stopped and its storage removed when destroyed.
class TestRegistry {
 public:
  static rt::Result<std::unique_ptr<TestRegistry>> Start(std::string user, std::string password);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // "127.0.0.1:<port>"
  const std::string& Host() const { return host_; }
  // Pushes the local image `local` as Host() + "/" + `repo` with the registry's credentials,
  // leaving no tag and no login behind; returns the pushed reference.
  rt::Result<std::string> Push(std::string_view local, std::string_view repo);
  // The X-Registry-Auth value for these credentials.
  std::string Auth() const;

 private:
  TestRegistry() = default;
  std::string dir_;
  std::string host_;
  std::string user_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace brelmoth::testing
