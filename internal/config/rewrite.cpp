/*
 * Edits the runner configuration as text, under a lock. Each operation on the file makes its path
 * absolute and takes the RewriteLock before it reads, so no other rewrite can change the text
 * between reading and writing. A new configuration text is built in memory, put through Parse and
 * handed to WriteFileAtomic only at the end; a return before that leaves the file as it was.
 * Removal relies on block i of splitBlocks being runner i of the parsed configuration. The check
 * and the store of a token share textWithToken, so both refuse the same texts.
 */
#include "internal/config/rewrite.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>

#include "internal/api/identifiers.h"
#include "internal/config/files.h"
#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::config {
namespace {

constexpr mode_t kSecretFileMode = 0600;

// The header must stand alone on its line, apart from spaces and a comment. The static object is
// compiled once, on first use, which C++ makes safe across threads.
const RE2& runnerHeaderPattern() {
  static const RE2 re(R"(^\s*\[\[\s*runners\s*\]\]\s*(#.*)?$)");
  return re;
}
const RE2& tableHeaderPattern() {
  static const RE2 re(R"(^\s*\[)");
  return re;
}
// Takes a single bracket only: "[runners.docker]" matches, "[[runners]]" and "[other]" do not.
const RE2& runnerSubTablePattern() {
  static const RE2 re(R"(^\s*\[\s*runners\.)");
  return re;
}

rt::Error cannotEdit(std::string_view why) {
  return rt::Errorf("cannot edit the configuration file automatically: {}", why);
}

// The configuration file's text, "" when it is missing. Reads one byte more than a loadable
// file may hold, so that the size check of the result sees a file that is already too large.
rt::Result<std::string> readConfigText(const std::string& path, bool missing_ok) {
  // With the limit itself as the bound, a file that is one byte too large could not be told from
  // one that just fits.
  auto text = readFileLimited(path, kMaxFileSize + 1);
  if (!text && missing_ok && rt::Is(text.error(), rt::ErrNotExist)) return std::string();
  return text;
}

rt::Error checkSize(size_t size) {
  if (size <= static_cast<size_t>(kMaxFileSize)) return {};
  return rt::Errorf("the configuration would be larger than {} bytes", kMaxFileSize);
}

struct Target {
  std::string path;  // absolute
  std::string dir;
};

// Lock, read, Parse and write all use this one absolute path; `dir` is the folder Parse gets along
// with the text.
rt::Result<Target> targetOf(std::string_view config_path) {
  auto path = absolutePathOf(config_path);
  if (!path) return rt::Fail(path.error());
  return Target{*path, folderOfPath(*path)};
}

// A fresh text of the runner-token form that stands in for a token not yet issued.
rt::Result<std::string> placeholderToken() {
  auto random = rt::RandomBytes(32);
  if (!random) return random;
  return std::string(api::kRunnerTokenPrefix) + rt::Base64URLEncode(*random);
}

// The configuration text with `new_token` in place of the one occurrence of `old_token`,
// checked to load and to give a runner that token.
rt::Result<std::string> textWithToken(std::string_view text, const Target& target,
                                      std::string_view old_token, std::string_view new_token) {
  // An empty text would be found at position 0, so an empty old token counts as not found. The
  // second search starts at at + 1, not behind the match, so even an overlapping occurrence
  // counts.
  size_t at = old_token.empty() ? text.npos : text.find(old_token);
  if (at == text.npos || text.find(old_token, at + 1) != text.npos) {
    return rt::Fail(rt::Error(
        "cannot store the new token: the previous token does not appear exactly once in the "
        "configuration file"));
  }
  std::string result(text.substr(0, at));
  result.append(new_token);
  result.append(text.substr(at + old_token.size()));
  auto parsed = Parse(result, target.dir);
  if (!parsed) return rt::Fail(rt::Wrap(parsed.error(), "cannot store the new token"));
  bool found = false;
  // Parsing alone is not enough: if the one occurrence stood in a comment, the result would load
  // but no runner would have the new token.
  for (const auto& r : parsed->Runners) found = found || r.ResolvedToken == new_token;
  if (!found) {
    return rt::Fail(
        rt::Error("cannot store the new token: it is not a runner token in the result"));
  }
  if (rt::Error err = checkSize(result.size()))
    return rt::Fail(rt::Wrap(err, "cannot store the new token"));
  return result;
}

// Whether a file can be created and renamed in `folder`: tries it.
rt::Error checkFolderWritable(const std::string& folder) {
  // The random name keeps the probe apart from existing files, and it is unlinked at once so that
  // the check leaves nothing behind.
  auto probe = rt::CreateTemp(folder, ".write-check-");
  if (!probe) return probe.error();
  ::unlink(probe->path.c_str());
  return {};
}

}  // namespace

// Goes line by line with a small state: lines before the first [[runners]] are head, then each
// header opens a block. Comments and empty lines between two entries belong to the entry above
// them.
RunnerBlocks splitBlocks(std::string_view text) {
  RunnerBlocks out;
  enum { kHead, kBlock, kTail } where = kHead;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The line feed stays with its line, so the pieces keep the text's own line ends. A last line
    // without one ends at the end of the text.
    end = end == text.npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // Matched without the line end: `.` does not match a line feed, so a header with a comment
    // would otherwise be missed.
    if (RE2::PartialMatch(bare, runnerHeaderPattern())) {
      out.blocks.emplace_back(line);
      where = kBlock;
      continue;
    }
    // A table such as [runners.docker] still belongs to the runner above it; [other] ends the
    // block and goes to the tail.
    if (where == kBlock && RE2::PartialMatch(bare, tableHeaderPattern()) &&
        !RE2::PartialMatch(bare, runnerSubTablePattern())) {
      where = kTail;
    }
    switch (where) {
      case kHead:
        out.head.append(line);
        break;
      case kBlock:
        out.blocks.back().append(line);
        break;
      case kTail:
        out.tail.append(line);
        break;
    }
  }
  return out;
}

// Nothing is written until the last line. The lock is taken before the file is known to exist, so
// two callers creating it at once do not overwrite each other's entry.
rt::Error AppendRunner(std::string_view config_path, const Runner& runner) {
  auto target = targetOf(config_path);
  if (!target) return target.error();
  auto lock = RewriteLock::Acquire(target->path);
  if (!lock) return lock.error();
  auto text = readConfigText(target->path, true);
  if (!text) return text.error();
  if (text->empty()) *text = kNewFileHeader;
  auto entry = EncodeRunner(runner);
  if (!entry) return entry.error();
  // Two steps: the first ends an unfinished last line, the second makes the empty line. A text
  // ending in "x" gets two line feeds, one ending in "x\n" gets one.
  if (!text->ends_with('\n')) *text += '\n';
  *text += '\n';
  *text += *entry;
  // Parse sees the old and new entries together, so this also catches a runner name that is
  // already taken.
  if (auto parsed = Parse(*text, target->dir); !parsed) {
    return rt::Wrap(parsed.error(), "the configuration with the new runner is invalid");
  }
  if (rt::Error err = checkSize(text->size())) {
    return rt::Wrap(err, "the configuration with the new runner is invalid");
  }
  return WriteFileAtomic(target->path, *text, kSecretFileMode);
}

rt::Result<std::vector<Runner>> RemoveRunners(std::string_view config_path,
                                              const std::function<bool(const Runner&)>& select) {
  auto target = targetOf(config_path);
  if (!target) return rt::Fail(target.error());
  auto lock = RewriteLock::Acquire(target->path);
  if (!lock) return rt::Fail(lock.error());
  auto text = readConfigText(target->path, false);
  if (!text) return rt::Fail(text.error());
  auto loaded = Parse(*text, target->dir);
  if (!loaded) return rt::Fail(loaded.error());
  RunnerBlocks split = splitBlocks(*text);
  // The loop below pairs blocks and runners by index, so the counts must agree. An inline `runners
  // = [{...}]` loads one runner but yields no block, and is refused here.
  if (split.blocks.size() != loaded->Runners.size()) {
    return rt::Fail(cannotEdit("its [[runners]] tables could not be located; edit it by hand"));
  }
  std::vector<Runner> removed;
  std::string result = split.head;
  for (size_t i = 0; i < split.blocks.size(); ++i) {
    if (select(loaded->Runners[i])) {
      removed.push_back(loaded->Runners[i]);
    } else {
      result += split.blocks[i];
    }
  }
  result += split.tail;
  auto reparsed = Parse(result, target->dir);
  if (!reparsed) {
    return rt::Fail(rt::Wrap(reparsed.error(), "cannot edit the configuration file automatically"));
  }
  // A last check on the cut: three loaded runners with one removed must leave two.
  if (reparsed->Runners.size() != loaded->Runners.size() - removed.size()) {
    return rt::Fail(cannotEdit("unexpected result; edit it by hand"));
  }
  // Returning before the write keeps the file's mode and time as they are when nothing was picked.
  if (removed.empty()) return removed;
  if (rt::Error err = WriteFileAtomic(target->path, result, kSecretFileMode)) return rt::Fail(err);
  return removed;
}

rt::Error ReplaceToken(std::string_view config_path, const Runner& runner,
                       std::string_view old_token, std::string_view new_token) {
  if (!api::ValidRunnerToken(new_token)) {
    return rt::Error("the new token is not a runner authentication token");
  }
  auto target = targetOf(config_path);
  if (!target) return target.error();
  auto lock = RewriteLock::Acquire(target->path);
  if (!lock) return lock.error();
  // The configuration only names the token file, so it is neither read nor changed and `old_token`
  // plays no part.
  if (!runner.TokenFile.empty()) {
    return WriteFileAtomic(runner.TokenFile, std::string(new_token) + "\n", kSecretFileMode);
  }
  auto text = readConfigText(target->path, false);
  if (!text) return text.error();
  auto result = textWithToken(*text, *target, old_token, new_token);
  if (!result) return result.error();
  return WriteFileAtomic(target->path, *result, kSecretFileMode);
}

// Takes the same branches as ReplaceToken, with a test in place of each write.
rt::Error CheckTokenReplaceable(std::string_view config_path, const Runner& runner,
                                std::string_view old_token) {
  auto target = targetOf(config_path);
  if (!target) return target.error();
  auto lock = RewriteLock::Acquire(target->path);
  if (!lock) return lock.error();
  if (!runner.TokenFile.empty()) {
    // AT_EACCESS asks with the effective user, whose rights count when a file is opened; the
    // default would ask with the real one.
    if (::faccessat(AT_FDCWD, runner.TokenFile.c_str(), W_OK, AT_EACCESS) != 0) {
      return rt::PathError("access", runner.TokenFile, errno);
    }
    // The atomic write makes a temporary file beside the target and renames it, so the folder must
    // be writable too.
    return checkFolderWritable(folderOfPath(runner.TokenFile));
  }
  auto text = readConfigText(target->path, false);
  if (!text) return text.error();
  // Stands in for the new token so that textWithToken can go through the whole replacement, Parse
  // included, without a write.
  auto placeholder = placeholderToken();
  if (!placeholder) return placeholder.error();
  auto result = textWithToken(*text, *target, old_token, *placeholder);
  if (!result) return result.error();
  return checkFolderWritable(target->dir);
}

}  // namespace brelmoth::config
