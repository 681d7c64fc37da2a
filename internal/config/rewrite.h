// Rewriting the configuration file: adding and removing runner entries, storing a new runner
// token, and writing files that hold secrets.
//
// Every rewrite edits the file's text, never the loaded records: all text outside the entry it
// adds, the entries it removes or the token it replaces stays byte for byte. Every rewritten
// configuration text is checked with Parse before it is written, and files are replaced
// atomically (mode 0600), so a rewrite never leaves a configuration that does not load.
//
// Concurrency: AppendRunner, RemoveRunners, ReplaceToken and CheckTokenReplaceable take the
// RewriteLock of the configuration path themselves, so rewrites from threads of this process
// and from other processes never lose each other's changes. A caller that must keep the file
// unchanged across several steps (reset-token: check, ask the coordinator, store) holds a
// RewriteLock around them; the lock is reentrant for the thread that holds it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::config {

// The text a new configuration file starts with (164 bytes).
inline constexpr std::string_view kNewFileHeader =
    "# BRELMOTH Code runner configuration (services/runner/README.md).\n"
    "concurrent = 1\n"
    "check_interval = 3\n"
    "log_level = \"info\"\n"
    "log_format = \"json\"\n"
    "shutdown_timeout = 3600\n"
    "\n";

// Serialises every read-modify-write of one configuration file: a process-wide lock per
// absolute path plus an advisory lock that other processes honour (an open-file-description
// write lock on byte 1 of the configuration path + ".lock"; byte 0 is the lock that `run` holds
// for its lifetime, so a running daemon does not block rewrites). Waits until the lock is free
// or `scope` ends (the scope's error: rt::ErrCanceled or rt::ErrDeadlineExceeded); another
// process's lock is tried again after pauses growing from 10 ms to 200 ms, since a waiting
// lock call cannot be ended from outside. Reentrant within one thread; released when the
// object is destroyed.
class RewriteLock {
 public:
  static rt::Result<RewriteLock> Acquire(std::string_view config_path,
                                         const rt::Scope& scope = rt::Scope());
  RewriteLock(RewriteLock&& other) noexcept;
  RewriteLock& operator=(RewriteLock&&) = delete;
  RewriteLock(const RewriteLock&) = delete;
  ~RewriteLock();

 private:
  explicit RewriteLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // absolute configuration path; empty once moved from
};

// Makes sure `folder` exists: the missing folders, parents included, are created with mode
// 0700; existing ones are left as they are. A folder whose state cannot be read for another
// reason than its absence is still created where missing, and the failure is returned.
rt::Error MkdirPrivate(std::string_view folder);

// Replaces the file at `path` so that a reader sees either the old or the whole new content:
// a temporary file ".<name>.tmp-<random>" in the same folder, written, flushed and renamed over
// the target. Missing folders are created owner-only (0700). A failure leaves the target
// untouched and removes the temporary file.
rt::Error WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t mode);

// The TOML text of one [[runners]] entry, keys in field order (ResolvedToken never). Fails on
// texts that are not valid UTF-8, which TOML cannot hold.
rt::Result<std::string> EncodeRunner(const Runner& runner);

// Appends the runner's entry after an empty line, creating the file with kNewFileHeader when
// it is missing or empty. The result must load (Parse, and at most kMaxFileSize bytes), else
// nothing is written; a token file the runner names must already exist.
rt::Error AppendRunner(std::string_view config_path, const Runner& runner);

// Removes the entries of the runners `select` picks (called with each loaded runner in file
// order, defaults filled) and returns them. Writes nothing when none is picked, or when the
// entries cannot be located in the text.
rt::Result<std::vector<Runner>> RemoveRunners(std::string_view config_path,
                                              const std::function<bool(const Runner&)>& select);

// Stores a runner's new token: in its token file (TokenFile, absolute) when it has one, else in
// place of the one occurrence of `old_token` in the configuration file.
rt::Error ReplaceToken(std::string_view config_path, const Runner& runner,
                       std::string_view old_token, std::string_view new_token);

// Whether ReplaceToken could store a new token for this runner now: the token file and its
// folder are writable, or `old_token` occurs exactly once in the configuration file, a token in
// its place gives a valid configuration and the folder is writable. Nothing is changed.
rt::Error CheckTokenReplaceable(std::string_view config_path, const Runner& runner,
                                std::string_view old_token);

}  // namespace brelmoth::config
