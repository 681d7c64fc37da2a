/*
 * Makes selected file-system reads fail on demand. The readlink wrapper consults a single
 * process-wide fault slot, which ReadlinkFault fills and clears under a mutex. ModeBitsBind works
 * per thread instead, through the capability system calls. UnreadableItem uses a ReadlinkFault for
 * its link and plain modes for its folders, so under root the folder kinds also need a live
 * ModeBitsBind. A setup call that fails aborts the process, as the test would otherwise run
 * without its condition.
 */
#include "internal/testing/fs_faults/fs_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "internal/rt/error.h"

namespace brelmoth::testing {
namespace {

struct Fault {
  std::string path;
  int code;
};

std::mutex fault_mu;
std::optional<Fault> readlink_fault;  // guarded by fault_mu

// Pid 0 names the calling thread, so threads that are already running keep their capabilities.
__user_cap_header_struct thisThread() { return {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0}; }

}  // namespace

ReadlinkFault::ReadlinkFault(std::string path, int code) {
  std::lock_guard lock(fault_mu);
  if (readlink_fault) std::abort();  // one at a time
  readlink_fault = Fault{std::move(path), code};
}

ReadlinkFault::~ReadlinkFault() {
  std::lock_guard lock(fault_mu);
  readlink_fault.reset();
}

ModeBitsBind::ModeBitsBind() {
  __user_cap_header_struct header = thisThread();
  if (::syscall(SYS_capget, &header, saved_) != 0) std::abort();
  __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
  std::copy(std::begin(saved_), std::end(saved_), std::begin(lowered));
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Capabilities lie in 32-bit words: numbers 1 and 2 both fall in word 0, with masks 0x2 and
    // 0x4. Only the effective bits are cleared; the permitted ones stay, which is what lets the
    // destructor raise them again.
    lowered[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  if (std::equal(std::begin(saved_), std::end(saved_), std::begin(lowered),
                 [](const auto& a, const auto& b) { return a.effective == b.effective; })) {
    return;  // nothing to lower
  }
  if (::syscall(SYS_capset, &header, lowered) != 0) std::abort();
  lowered_ = true;
}

ModeBitsBind::~ModeBitsBind() {
  if (!lowered_) return;
  __user_cap_header_struct header = thisThread();
  if (::syscall(SYS_capset, &header, saved_) != 0) std::abort();
}

UnreadableItem::UnreadableItem(std::string folder, Kind kind)
    : folder_(std::move(folder)), kind_(kind) {
  const std::string path = folder_ + "/" + Name();
  if (kind_ == kLink) {
    if (::symlink("a", path.c_str()) != 0) std::abort();
    // The text must equal what the walk passes to readlink: with folder "/tmp/t" the fault is on
    // "/tmp/t/link", and a walk that spells it "/tmp/t/./link" reads the link normally.
    fault_.emplace(path, EIO);
    return;
  }
  const std::string file = path + "/x";
  int fd = -1;
  // The file is created while the folder is still 0755, because neither final mode lets a bound
  // thread add an entry.
  if (::mkdir(path.c_str(), 0755) != 0 ||
      (fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) < 0 ||
      ::close(fd) != 0 || ::chmod(path.c_str(), kind_ == kShutFolder ? 0 : 0444) != 0) {
    std::abort();
  }
}

UnreadableItem::~UnreadableItem() {
  if (kind_ != kLink) ::chmod((folder_ + "/" + Name()).c_str(), 0755);
}

std::string UnreadableItem::Name() const {
  switch (kind_) {
    case kShutFolder:
      return "shut";
    case kBlindFolder:
      return "blind";
    case kLink:
      return "link";
  }
  std::abort();
}

std::string UnreadableItem::WalkError() const {
  const std::string path = folder_ + "/" + Name();
  switch (kind_) {
    case kShutFolder:
      return rt::PathError("open", path, EACCES).Message();
    case kBlindFolder:
      // Listing succeeds here, so the error appears one level deeper, at the lstat of the entry.
      return rt::PathError("lstat", path + "/x", EACCES).Message();
    case kLink:
      return rt::PathError("readlink", path, EIO).Message();
  }
  std::abort();
}

}  // namespace brelmoth::testing

// The program's own readlink calls, by -Wl,--wrap=readlink.
extern "C" ssize_t __real_readlink(const char* path, char* buf, size_t size);

extern "C" ssize_t __wrap_readlink(const char* path, char* buf, size_t size) {
  {
    // The inner block releases the mutex before the real readlink runs, so ordinary calls do not
    // wait for each other's disk access.
    std::lock_guard lock(brelmoth::testing::fault_mu);
    if (brelmoth::testing::readlink_fault && brelmoth::testing::readlink_fault->path == path) {
      errno = brelmoth::testing::readlink_fault->code;
      return -1;
    }
  }
  return __real_readlink(path, buf, size);
}
