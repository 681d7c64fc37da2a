/*
 * Turns a process's /proc folder, its resource limits and the allocator's statistics into metric
 * families of one series each. Both Collect methods first read and parse everything that can fail,
 * so an error returns before anything is appended to `out`. They then take each description from
 * Describe by its index, so a family moved or inserted in one of those lists has to be moved in
 * the matching Collect too. The parsing helpers hand out views or numbers taken from the text
 * readFile returned, and that text has to stay alive while the views are used.
 */
#include "internal/metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "internal/rt/buildinfo.h"
#include "internal/rt/fd.h"

namespace brelmoth::metrics {
namespace {

FamilyDesc gauge(std::string name, std::string help, std::vector<std::string> labels = {}) {
  return {.name = std::move(name),
          .help = std::move(help),
          .type = MetricType::kGauge,
          .labelNames = std::move(labels)};
}

void addSingle(std::vector<FamilySnapshot>& out, FamilyDesc desc, double value,
               std::vector<std::string> labelValues = {}) {
  out.push_back(FamilySnapshot{
      .desc = std::move(desc),
      .series = {SeriesSnapshot{.labelValues = std::move(labelValues), .value = value}}});
}

// The whole of a small file such as those of /proc.
rt::Result<std::string> readFile(const std::string& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    // Files under /proc commonly report a size of 0, so the end is found by reading until read
    // returns 0. A short read is not the end and simply goes round again.
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal came in before any byte was read, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::PathError("read", path, errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

// The whole of `s` has to be digits: from_chars stops at the first other character and the
// comparison with the end rejects it. "12" gives 12, while "12kB", "-1", an empty view and a
// number too large for 64 bits give nullopt.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value after "key" on its line of a "key value" file such as /proc/stat or status.
std::optional<uint64_t> fieldOf(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // For a last line without a newline this steps past the end of the text, which ends the loop.
    pos = eol + 1;
    // The key is matched as a prefix of the line, so a separator directly behind it belongs in the
    // key: "Threads:" on "Threads:\t12" leaves "\t12", from which the blanks are then trimmed.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    // Only the first word is parsed, so a unit behind the number does no harm: "2048 kB" gives
    // 2048.
    return parseUint(line.substr(0, line.find_first_of(" \t")));
  }
  return std::nullopt;
}

// Fields of /proc/<pid>/stat from the state (field 3) on; the command name before them may
// hold spaces and parentheses, so it is skipped up to the last ')'.
rt::Result<std::vector<std::string_view>> statFields(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return rt::Fail(rt::Error("malformed process stat"));
  // These are views into `stat`, so the caller's string must outlive them.
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    // A run of separators counts as one and the closing newline adds no empty field, which keeps
    // the positions in step with the field numbers.
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

// Reports the soft limit, the one the kernel enforces, not the hard ceiling it may be raised to. A
// failed getrlimit shows as 0.
double limitValue(int resource) {
  struct rlimit lim {};
  if (::getrlimit(resource, &lim) != 0) return 0;
  // "unlimited" shows as the largest value, as other exporters show it.
  return static_cast<double>(lim.rlim_cur);
}

// Each open descriptor has one entry in the fd folder, so counting names is enough and no entry is
// opened or resolved.
rt::Result<size_t> countOpenFds(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return rt::Fail(rt::PathError("open", dir, errno));
  size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

RuntimeCollector::RuntimeCollector(std::string procRoot) : proc_root_(std::move(procRoot)) {}

std::vector<FamilyDesc> RuntimeCollector::Describe() const {
  return {
      gauge("runtime_info", "Information about the toolchain that built the program.", {"version"}),
      gauge("runtime_threads", "Number of OS threads in the process."),
      gauge("runtime_heap_inuse_bytes", "Bytes of heap memory in use by allocations."),
      gauge("runtime_heap_sys_bytes", "Bytes of heap memory obtained from the system."),
  };
}

rt::Error RuntimeCollector::Collect(std::vector<FamilySnapshot>& out) const {
  std::string path = proc_root_ + "/status";
  rt::Result<std::string> status = readFile(path);
  if (!status) return status.error();
  std::optional<uint64_t> threads = fieldOf(*status, "Threads:");
  if (!threads) return rt::Errorf("{}: no thread count", path);

  std::vector<FamilyDesc> descs = Describe();
  struct mallinfo2 heap = ::mallinfo2();
  // The information is in the label; the value is a constant 1.
  addSingle(out, descs[0], 1, {std::string(rt::BuildToolchain())});
  addSingle(out, descs[1], static_cast<double>(*threads));
  // Blocks that malloc serves by mmap are counted in hblkhd and not in the arena figures, so it is
  // added to both sums. With arena 1000, uordblks 600 and hblkhd 400, 1000 bytes are in use and
  // 1400 come from the system.
  addSingle(out, descs[2], static_cast<double>(heap.uordblks + heap.hblkhd));
  addSingle(out, descs[3], static_cast<double>(heap.arena + heap.hblkhd));
  return {};
}

ProcessCollector::ProcessCollector(std::string procRoot) : proc_root_(std::move(procRoot)) {}

std::vector<FamilyDesc> ProcessCollector::Describe() const {
  return {
      {.name = "process_cpu_seconds_total",
       .help = "Total user and system CPU time spent in seconds.",
       .type = MetricType::kCounter},
      gauge("process_open_fds", "Number of open file descriptors."),
      gauge("process_max_fds", "Maximum number of open file descriptors."),
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes."),
      gauge("process_virtual_memory_max_bytes",
            "Maximum amount of virtual memory available in bytes."),
      gauge("process_resident_memory_bytes", "Resident memory size in bytes."),
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds."),
  };
}

rt::Error ProcessCollector::Collect(std::vector<FamilySnapshot>& out) const {
  std::string statPath = proc_root_ + "/stat";
  rt::Result<std::string> stat = readFile(statPath);
  if (!stat) return stat.error();
  rt::Result<std::vector<std::string_view>> fields = statFields(*stat);
  if (!fields) return rt::Wrap(fields.error(), statPath);
  // Field n of the stat line (counted from 1) is fields[n - 3].
  auto field = [&](size_t n) -> std::optional<uint64_t> {
    // A line that is too short gives nullopt here, as a field that is not an unsigned number does
    // below, and one check then covers both cases. field(14) reads fields[11].
    if (n - 3 >= fields->size()) return std::nullopt;
    return parseUint((*fields)[n - 3]);
  };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) {
    return rt::Errorf("{}: malformed process stat", statPath);
  }
  // The boot time belongs to the whole machine, so it comes from the fixed /proc/stat and not from
  // proc_root_.
  rt::Result<std::string> systemStat = readFile("/proc/stat");
  if (!systemStat) return systemStat.error();
  std::optional<uint64_t> bootTime = fieldOf(*systemStat, "btime");
  if (!bootTime) return rt::Error("/proc/stat: no boot time");
  rt::Result<size_t> openFds = countOpenFds(proc_root_ + "/fd");
  if (!openFds) return openFds.error();

  // The kernel gives CPU and start times in clock ticks and rss in pages, while vsize is already
  // in bytes and needs no scaling.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::vector<FamilyDesc> descs = Describe();
  addSingle(out, descs[0], static_cast<double>(*utime + *stime) / ticks);
  addSingle(out, descs[1], static_cast<double>(*openFds));
  addSingle(out, descs[2], limitValue(RLIMIT_NOFILE));
  addSingle(out, descs[3], static_cast<double>(*vsize));
  addSingle(out, descs[4], limitValue(RLIMIT_AS));
  addSingle(out, descs[5], static_cast<double>(*rss) * pageSize);
  // The start time is counted from boot. With a boot time of 5000, a start of 1000 ticks and 100
  // ticks per second, the result is 5010.
  addSingle(out, descs[6], static_cast<double>(*bootTime) + static_cast<double>(*start) / ticks);
  return {};
}

}  // namespace brelmoth::metrics
