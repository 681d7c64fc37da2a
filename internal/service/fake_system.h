// A System for tests: files live in a map, programs are not run. Every call is recorded, and
// each program run answers from a queue of scripted results (success with no output when the
// queue is empty).
//
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "internal/service/service.h"

namespace brelmoth::service {

class FakeSystem : public System {
 public:
  struct File {
    std::string content;
    mode_t mode = 0;
  };

  bool Exists(const std::string& path) override {
    Calls.push_back("exists " + path);
    return Files.contains(path);
  }
  rt::Error Remove(const std::string& path) override {
    Calls.push_back("remove " + path);
    if (Files.erase(path) == 0) return rt::PathError("remove", path, ENOENT);
    return {};
  }
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string call = "run " + program;
    for (const auto& a : args) call += " " + a;
    Calls.push_back(call);
    if (Results.empty()) return {};
    RunResult result = Results.front();
    Results.pop_front();
    return result;
  }
  rt::Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode) override {
    Calls.push_back("write " + path);
    if (WriteError) return WriteError;
    Files[path] = File{std::string(bytes), mode};
    return {};
  }

  // Only the program runs, in order.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    for (const auto& c : Calls) {
      if (c.starts_with("run ")) runs.push_back(c.substr(4));
    }
    return runs;
  }

  std::map<std::string, File> Files;
  std::vector<std::string> Calls;
  std::deque<RunResult> Results;
  rt::Error WriteError;
};

}  // namespace brelmoth::service
