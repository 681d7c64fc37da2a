// Test support shared by the module's tests: a job laid out in a temporary folder and a job log
// that tests can wait on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/executor/job.h"
#include "internal/rt/io.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::executor::shell {

// Collects everything written, from any thread; WaitFor lets a test wait for a text.
class SyncLog : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      text_.append(bytes);
    }
    changed_.notify_all();
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view want, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(want) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// The folders of one job below a fresh temporary root, removed with it. The temporary directory
// deliberately is not the project directory plus ".tmp": the executor must take Job::TmpDir as
// it is.
struct JobLayout {
  JobLayout() {
    auto made = rt::MkdirTemp(::testing::TempDir(), "shell-executor-*");
    EXPECT_TRUE(made.has_value());
    root = made.value_or("/nonexistent");
    project = root + "/builds/0/group/app";
    tmp = root + "/builds/0/group/.app-job-tmp";
    work = root + "/work";
    outside = root + "/outside/secret";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(root + "/outside");
    std::ofstream(outside) << "outside secret\n";
  }
  ~JobLayout() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  Job MakeJob(rt::Writer* log, std::string shell = "bash") const {
    Job job;
    job.ID = 1;
    job.Shell = std::move(shell);
    job.BuildsDir = root + "/builds";
    job.ProjectDir = project;
    job.TmpDir = tmp;
    job.HostWorkDir = work;
    job.GitBinary = "git";
    job.Log = log;
    return job;
  }

  std::string root, project, tmp, work, outside;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process still runs (a zombie does not count).
inline bool ProcessRuns(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace brelmoth::executor::shell
