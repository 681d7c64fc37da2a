// Writing files that hold secrets, owner-only folders, and the rewrite lock.
#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/config/rewrite.h"
#include "internal/config/sections.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::config {
namespace {

rt::Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  return rt::Wrap(rt::WriteAll(fd, bytes), "write " + path);
}

// Best effort: makes a rename or link in `folder` durable.
void syncFolder(const std::string& folder) {
  rt::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// Byte 0 of the lock file is `run`'s lifetime lock; rewrites lock byte 1.
constexpr off_t kRewriteLockOffset = 1;
// Pauses between attempts on a rewrite lock that another process holds.
constexpr rt::Duration kFirstLockPause = std::chrono::milliseconds(10);
constexpr rt::Duration kLastLockPause = std::chrono::milliseconds(200);

// The process-wide half of RewriteLock: which thread holds the lock of which configuration
// path, how often it has taken it, and the descriptor that carries the advisory lock.
class LockTable {
 public:
  static LockTable& Get() {
    static LockTable* table = new LockTable();  // never destroyed: used until exit
    return *table;
  }

  rt::Error Acquire(const std::string& key, const rt::Scope& scope) {
    // Registered before mu_ is taken and dropped after it is released: the callback takes mu_.
    rt::Scope::Callback wake = scope.OnDone([this] {
      std::lock_guard lock(mu_);
      released_.notify_all();
    });
    return acquire(key, scope);
  }

  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end() || --it->second.depth > 0) return;
    held_.erase(it);  // closing the descriptor drops the advisory lock
    released_.notify_all();
  }

 private:
  struct Holder {
    std::thread::id owner;
    int depth = 0;
    rt::UniqueFd fd;
  };

  rt::Error acquire(const std::string& key, const rt::Scope& scope) {
    std::unique_lock lock(mu_);
    const auto self = std::this_thread::get_id();
    for (;;) {
      auto it = held_.find(key);
      if (it == held_.end()) break;
      if (it->second.owner == self) {
        ++it->second.depth;
        return {};
      }
      if (scope.Done()) return scope.Err();
      released_.wait(lock);
    }
    held_[key] = Holder{self, 1, rt::UniqueFd()};
    lock.unlock();
    // Waiting for another process happens outside mu_, so other paths stay usable.
    auto fd = lockFile(key, scope);
    lock.lock();
    if (!fd) {
      held_.erase(key);
      released_.notify_all();
      return fd.error();
    }
    held_[key].fd = std::move(*fd);
    return {};
  }

  static rt::Result<rt::UniqueFd> lockFile(const std::string& config_path, const rt::Scope& scope) {
    if (rt::Error err = mkdirPrivate(folderOfPath(config_path))) return rt::Fail(err);
    const std::string path = config_path + ".lock";
    rt::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kRewriteLockOffset;
    range.l_len = 1;
    // No wait on a lock can be ended from outside, so another process's lock is tried again
    // after growing pauses until it is free or the scope ends.
    rt::Duration pause = kFirstLockPause;
    while (::fcntl(fd.Get(), F_OFD_SETLK, &range) != 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) return rt::Fail(rt::PathError("lock", path, errno));
      if (scope.WaitFor(pause)) return rt::Fail(scope.Err());
      pause = std::min(pause * 2, kLastLockPause);
    }
    return fd;
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Holder> held_;
};

}  // namespace

rt::Result<std::string> absolutePathOf(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return rt::Fail(rt::OsError(errno));
  return resolvePath(cwd, path.empty() ? "." : path);
}

std::string folderOfPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == path.npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

rt::Error MkdirPrivate(std::string_view folder) { return mkdirPrivate(folder); }

rt::Error mkdirPrivate(std::string_view folder) {
  const std::string path = cleanPath(folder);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  // Unreadable for another reason (a file on the way, no access): what is missing is still
  // made, and making it reports the failure.
  const bool absent = errno == ENOENT;
  if (path != "/" && path != ".") {
    if (rt::Error err = mkdirPrivate(folderOfPath(path))) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST && absent) return {};  // made meanwhile by someone else: leave it be
    return rt::PathError("mkdir", path, errno);
  }
  if (!absent) return {};
  // The umask may have narrowed 0700 further; owner-only is exactly what is wanted.
  if (::chmod(path.c_str(), 0700) != 0) {
    return rt::Wrapf(rt::PathError("chmod", path, errno), "restrict access to {}", path);
  }
  return {};
}

rt::Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
  std::string content;
  char buffer[65536];
  while (content.size() <= limit) {
    ssize_t n = ::read(fd.Get(), buffer, std::min(sizeof(buffer), limit + 1 - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::PathError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
  return rt::Fail(rt::Errorf("{} is larger than {} bytes", path, limit));
}

rt::Error WriteFileAtomic(std::string_view path_text, std::string_view bytes, mode_t mode) {
  const std::string path(path_text);
  const std::string folder = folderOfPath(path);
  if (rt::Error err = mkdirPrivate(folder)) return err;
  const std::string base = path.substr(path.rfind('/') + 1);
  auto temp = rt::CreateTemp(folder, "." + base + ".tmp-");
  if (!temp) return temp.error();
  auto fail = [&](rt::Error err) {
    temp->fd.Reset();
    ::unlink(temp->path.c_str());
    return err;
  };
  if (::fchmod(temp->fd.Get(), mode) != 0) return fail(rt::PathError("chmod", temp->path, errno));
  if (rt::Error err = writeAll(temp->fd.Get(), bytes, temp->path)) return fail(err);
  if (::fsync(temp->fd.Get()) != 0) return fail(rt::PathError("sync", temp->path, errno));
  if (::close(temp->fd.Release()) != 0) return fail(rt::PathError("close", temp->path, errno));
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    return fail(rt::PathError("rename", path, errno));
  }
  syncFolder(folder);
  return {};
}

rt::Result<RewriteLock> RewriteLock::Acquire(std::string_view config_path, const rt::Scope& scope) {
  auto absolute = absolutePathOf(config_path);
  if (!absolute) return rt::Fail(absolute.error());
  if (rt::Error err = LockTable::Get().Acquire(*absolute, scope)) {
    return rt::Fail(rt::Wrap(err, "lock the configuration file"));
  }
  return RewriteLock(std::move(*absolute));
}

RewriteLock::RewriteLock(RewriteLock&& other) noexcept : key_(std::move(other.key_)) {
  other.key_.clear();
}

RewriteLock::~RewriteLock() {
  if (!key_.empty()) LockTable::Get().Release(key_);
}

}  // namespace brelmoth::config
