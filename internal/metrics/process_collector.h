// The process's own families, read when gathered.
//
// RuntimeCollector: runtime_info{version} (the toolchain that built the program),
// runtime_threads and the allocator's heap figures. ProcessCollector: the operating-system
// view of the process from /proc/<pid> (CPU time, memory, open descriptors, start time) under
// the conventional process_* names. Both are stateless apart from the process they read and
// safe from many threads.
#pragma once

#include <string>
#include <vector>

#include "internal/metrics/registry.h"

namespace brelmoth::metrics {

class RuntimeCollector : public Collector {
 public:
  // `procRoot`: the /proc folder of the process to read; the running process by default.
  explicit RuntimeCollector(std::string procRoot = "/proc/self");
  std::vector<FamilyDesc> Describe() const override;
  rt::Error Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  std::string proc_root_;
};

class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string procRoot = "/proc/self");
  std::vector<FamilyDesc> Describe() const override;
  rt::Error Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  std::string proc_root_;
};

}  // namespace brelmoth::metrics
