// The conformance suite run against an in-memory executor, once sound and once with each of a
// few typical faults, to show that the suite passes a correct executor and catches broken ones.
#include <errno.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/archive/names.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/conformance/conformance.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::conformance {
namespace {

using namespace std::chrono_literals;

// The temporary directory is a sibling of the project directory, not a child of it, and the
// outside file lies under neither. The harness only hands out that path; no entry in the world
// stands behind it.
constexpr std::string_view kProjectDir = "/builds/project";
constexpr std::string_view kTmpDir = "/builds/project.tmp";
constexpr std::string_view kOutsideFile = "/etc/outside/secret";

// What data means depends on kind, and for a directory it stays empty. Project nodes carry
// permission bits alone in mode; the type bits are added when Walk builds an entry.
struct Node {
  enum Kind { kDir, kFile, kLink } kind = kFile;
  std::string data;  // file content or link target
  uint32_t mode = 0644;
};

// The job's world, shared by the harness and its executor: the project tree by relative name,
// and the files of the temporary directory by absolute path.
struct World {
  // Tells a removed project directory from an empty one, since the map is empty in both cases.
  // Walk fails with ENOENT only for the removed one.
  bool project_exists = true;
  // The sorted keys matter: "a" comes before "a/b", so Walk meets a directory before anything
  // below it. The entries below need not follow at once, as "a-b" sorts between the two.
  std::map<std::string, Node> project;
  // Keys are the cleaned paths that WriteFiles stores, and Inspect looks its argument up
  // unchanged.
  std::map<std::string, Node> tmp_files;
};

// "a/b/c" gives "a/b", while "a" gives the empty string, which stands for the project root.
std::string parentOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(name.substr(0, slash));
}

// Reads the commands back out of a POSIX stage script and runs the few the suite uses.
class MiniShell {
 public:
  // Keeps references only, so the scope, the variables and the log must outlive the object.
  // FakeExecutor::Run uses it as a temporary within one expression.
  MiniShell(const rt::Scope& scope, const vars::List& env, rt::Writer& log)
      : scope_(scope), env_(env), log_(log) {}

  // Cuts out the single-quoted argument of eval, undoes its quoting and interprets it line by
  // line. A script that ends by itself yields an exit code; the failed Result is kept for text
  // without the eval frame and for an interrupted sleep.
  rt::Result<int> Run(std::string_view script) {
    constexpr std::string_view kOpen = "( eval '";
    constexpr std::string_view kClose = "' ) < /dev/null\n";
    size_t begin = script.find(kOpen);
    size_t end = script.rfind(kClose);
    if (begin == std::string_view::npos || end == std::string_view::npos) {
      return rt::Fail(rt::Error("not a stage script"));
    }
    std::string inner = unquote(script.substr(begin + kOpen.size(), end - begin - kOpen.size()));
    size_t start = 0;
    while (start < inner.size()) {
      size_t newline = inner.find('\n', start);
      std::string_view line = std::string_view(inner).substr(start, newline - start);
      start = newline + 1;
      // These lines are passed over without a log entry, and there is no working directory to
      // change.
      if (line.starts_with("printf ") || line.starts_with("cd -- ")) continue;
      if (line.starts_with("echo ")) {
        std::string_view text = line.substr(5);
        // Standard error shares the one log with standard output, so the redirection is dropped
        // here; otherwise it would be logged as part of the text.
        if (text.ends_with(" >&2")) text.remove_suffix(4);
        (void)log_.Write(vars::Expand(text, env_).value_or("") + "\n");
      } else if (line.starts_with("exit ")) {
        // Returns at once, so lines after an exit never run.
        return std::stoi(std::string(line.substr(5)));
      } else if (line.starts_with("sleep ")) {
        auto seconds = std::chrono::seconds(std::stoi(std::string(line.substr(6))));
        // The sleep watches the scope, so a cancel or a deadline surfaces as an error and not as
        // an exit code. ExitCodeOnCancel breaks exactly this distinction.
        if (rt::Error err = rt::Sleep(scope_, seconds)) return rt::Fail(err);
      } else {
        (void)log_.Write("mini shell: unknown command\n");
        // 127 is the status POSIX shells give for a command that is not found.
        return 127;
      }
    }
    return 0;
  }

 private:
  // Inside single quotes a literal quote has to be written as five characters: close, a
  // double-quoted quote, reopen. The loop skips four of them here and the fifth through its own
  // increment, so it'"'"'s becomes it's.
  static std::string unquote(std::string_view quoted) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted.substr(i).starts_with("'\"'\"'")) {
        out += '\'';
        i += 4;
      } else {
        out += quoted[i];
      }
    }
    return out;
  }

  const rt::Scope& scope_;
  const vars::List& env_;
  rt::Writer& log_;
};

// Shares its World with the harness, so that seeded entries are visible to ReadFile and Walk and
// written files to Inspect. The protected virtual checks are the points where some of the broken
// executors below change a single decision.
class FakeExecutor : public Executor {
 public:
  // Reads of the job only what the in-memory world needs: its directories and its log.
  FakeExecutor(Job job, std::shared_ptr<World> world)
      : job_(std::move(job)), world_(std::move(world)) {}

  rt::Error Cleanup(const rt::Scope&) override {
    // Only the temporary files go; the project tree stays as it is. A second call finds nothing
    // left and succeeds too.
    world_->tmp_files.clear();
    return {};
  }

  rt::Error Extract(const rt::Scope& scope, const std::string& zip_path,
                    const WarnFunc& warn) override {
    return archive::ReadZip(scope, zip_path, warn,
                            [&](const archive::Entry& e, const archive::OpenFunc& open) {
                              // Only the permission bits are kept, because the entry's type is
                              // recorded in the node's kind.
                              Node node{.mode = e.Mode & archive::kModePerm};
                              if (e.IsDir()) {
                                node.kind = Node::kDir;
                              } else if (e.IsSymlink()) {
                                node.kind = Node::kLink;
                                node.data = e.LinkTarget;
                              } else if (open) {
                                // Content is read in full before the node is stored, so a failed
                                // read leaves no partial file in the project. An error returned
                                // here goes back to ReadZip.
                                auto reader = open();
                                if (!reader) return reader.error();
                                if (rt::Error err = archive::ReadAll(**reader, node.data)) {
                                  return err;
                                }
                              }
                              // A later entry with the same name replaces the earlier one.
                              world_->project[e.Name] = node;
                              return rt::Error();
                            });
  }

  rt::Error ImportSources(const rt::Scope&) override { return {}; }
  std::string Name() const override { return "shell"; }
  rt::Error Prepare(const rt::Scope&) override { return {}; }

  rt::Result<std::string> ReadFile(const rt::Scope&, std::string_view name,
                                   int64_t limit) override {
    // The name is cleaned first, then links are followed, and only the resolved name is looked up.
    // A missing file is still reported under the name the caller passed.
    auto clean = archive::CleanName(name);
    if (!clean) return rt::Fail(clean.error());
    auto resolved = resolve(*clean);
    if (!resolved) return rt::Fail(resolved.error());
    auto it = world_->project.find(*resolved);
    if (it == world_->project.end()) return rt::Fail(rt::PathError("open", name, ENOENT));
    // Links are already resolved at this point, so what this refuses is a directory.
    if (it->second.kind != Node::kFile) return rt::Fail(rt::Error("not a regular file"));
    // The error is returned unwrapped, because callers test for its identity.
    if (tooLarge(it->second.data.size(), limit)) return rt::Fail(ErrFileTooLarge);
    return it->second.data;
  }

  rt::Result<int> Run(const rt::Scope& scope, const Command& command) override {
    return MiniShell(scope, command.Env, *job_.Log).Run(command.Script);
  }

  std::string SourcesDir() const override { return job_.ProjectDir; }
  archive::TrackedSet Tracked(const rt::Scope&) override { return {}; }

  rt::Error Walk(const rt::Scope&, const DescendFunc& descend,
                 const archive::WalkFunc& visit) override {
    // Without this check a removed project would look like an empty one and the walk would
    // succeed.
    if (!world_->project_exists) return rt::PathError("lstat", job_.ProjectDir, ENOENT);
    std::vector<std::string> refused;
    for (const auto& [name, node] : world_->project) {
      bool below_refused = false;
      // The added slash limits the match to real descendants: refusing "a" skips "a/b" but not
      // "ab".
      for (const std::string& dir : refused) below_refused |= name.starts_with(dir + "/");
      if (below_refused) continue;
      archive::Entry entry{.Name = name, .Mode = node.mode, .Size = 0};
      archive::OpenFunc open;
      if (node.kind == Node::kDir) {
        entry.Mode |= archive::kModeDir;
        // Refusing a directory hides only what lies below it; the directory itself is still
        // visited.
        if (!descends(descend, name)) refused.push_back(name);
      } else if (node.kind == Node::kLink) {
        entry.Mode |= archive::kModeSymlink;
        entry.LinkTarget = node.data;
      } else {
        entry.Size = static_cast<int64_t>(node.data.size());
        // The opener holds its own copy of the content, so it does not depend on the map after the
        // visit. For directories and links it stays empty.
        open = [content = node.data]() -> rt::Result<std::unique_ptr<archive::Reader>> {
          return std::unique_ptr<archive::Reader>(new StringReader(content));
        };
      }
      // The first error from the visitor ends the walk and is returned unchanged.
      if (rt::Error err = visit(entry, open)) return err;
    }
    return {};
  }

  rt::Error WriteFiles(const rt::Scope&, std::span<const File> files) override {
    for (const File& file : files) {
      // The check and the map key use the same cleaned path, so what is judged is what is stored.
      // Files ahead of a refused one in the list stay written.
      std::string path = archive::CleanSlashPath(file.Path);
      if (!insideTmpDir(path)) {
        return rt::Error("refusing to write outside the job temporary directory");
      }
      world_->tmp_files[path] =
          Node{.kind = Node::kFile, .data = file.Content, .mode = file.Mode ? file.Mode : 0600};
    }
    return {};
  }

 protected:
  // A file of exactly the limit is accepted: with a limit of 10, size 10 passes and 11 is refused.
  virtual bool tooLarge(size_t size, int64_t limit) const {
    return static_cast<int64_t>(size) > limit;
  }
  // An empty function means that every directory is entered.
  virtual bool descends(const DescendFunc& descend, const std::string& name) const {
    return !descend || descend(name);
  }
  // The trailing slash keeps out the directory itself and siblings that share its prefix, such as
  // "/builds/project.tmp2/x".
  virtual bool insideTmpDir(const std::string& path) const {
    return path.starts_with(job_.TmpDir + "/");
  }

  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    // The comparison includes the end of the path, so an empty path gives one empty part and a
    // trailing slash gives an empty last one. resolve skips such parts.
    for (size_t start = 0; start <= path.size();) {
      size_t slash = std::min(path.find('/', start), path.size());
      parts.emplace_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return parts;
  }

  // The name with every link on its way followed; a way out of the project is refused.
  rt::Result<std::string> resolve(const std::string& name) const {
    // Holds the part of the path resolved so far, free of links. With a link "d/l" to "../f", the
    // name "d/l" reaches [d, l], drops l, then ".." drops d and "f" remains.
    std::vector<std::string> parts;
    std::vector<std::string> todo = split(name);  // a stack: the next part is at the back
    std::reverse(todo.begin(), todo.end());
    for (int hops = 0; !todo.empty();) {
      std::string part = std::move(todo.back());
      todo.pop_back();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // Going up from the project root would leave the project.
        if (parts.empty()) return rt::Fail(archive::ErrPathEscapes);
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
      auto it = world_->project.find(join(parts));
      // A missing name is not an error here; the caller's lookup reports it.
      if (it == world_->project.end() || it->second.kind != Node::kLink) continue;
      // The count covers the whole name, so a cycle of links ends at the 41st hop. An absolute
      // target is refused even if it points back into the project.
      if (++hops > 40 || it->second.data.starts_with("/")) {
        return rt::Fail(archive::ErrPathEscapes);
      }
      // A relative target starts from the directory that holds the link, so the link's own name
      // comes off first.
      parts.pop_back();
      std::vector<std::string> target = split(it->second.data);
      // Pushed in reverse so that the target's first part is on top of the stack, ahead of what
      // was left of the name.
      todo.insert(todo.end(), target.rbegin(), target.rend());
    }
    return join(parts);
  }

  static std::string join(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
  }

  class StringReader : public archive::Reader {
   public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    rt::Result<size_t> Read(std::span<char> buf) override {
      // pos_ never passes the end of the data, so the subtraction cannot wrap. At the end n is 0,
      // which signals the end of the content.
      size_t n = std::min(buf.size(), data_.size() - pos_);
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
  };

  Job job_;
  std::shared_ptr<World> world_;
};

// Each harness creates its own World and passes it to the executor it makes, so no state carries
// over from one case to the next.
template <typename ExecutorType>
class FakeHarness : public Harness {
 public:
  std::string Shell() const override { return "sh"; }
  rt::Result<std::unique_ptr<Executor>> Make(rt::Writer& log) override {
    Job job{.ID = 1,
            .ProjectPath = "group/project",
            .Shell = "sh",
            .ProjectDir = std::string(kProjectDir),
            .TmpDir = std::string(kTmpDir),
            .Log = &log};
    return std::unique_ptr<Executor>(new ExecutorType(std::move(job), world_));
  }
  std::string TmpDir() const override { return std::string(kTmpDir); }
  void PutFile(std::string_view name, std::string_view content) override {
    put(name, {.kind = Node::kFile, .data = std::string(content)});
  }
  void PutDir(std::string_view name) override { put(name, {.kind = Node::kDir, .mode = 0755}); }
  void PutSymlink(std::string_view name, std::string_view target) override {
    put(name, {.kind = Node::kLink, .data = std::string(target), .mode = 0777});
  }
  void RemoveProjectDir() override {
    world_->project_exists = false;
    // ReadFile does not look at project_exists, so the entries have to go as well for it to find
    // nothing.
    world_->project.clear();
  }
  std::string OutsideFile() const override { return std::string(kOutsideFile); }
  std::optional<FileState> Inspect(std::string_view path) override {
    auto it = world_->tmp_files.find(std::string(path));
    if (it == world_->tmp_files.end()) return std::nullopt;
    return FileState{.Content = it->second.data, .Mode = it->second.mode};
  }

 private:
  void put(std::string_view name, Node node) {
    ASSERT_TRUE(world_->project_exists);
    std::string parent = parentOf(name);
    // Enforces the interface's rule that parents exist: "a/b" needs an entry "a" first. A failed
    // assertion leaves the function, so nothing is stored.
    ASSERT_TRUE(parent.empty() || world_->project.contains(parent)) << name;
    world_->project[std::string(name)] = std::move(node);
  }

  std::shared_ptr<World> world_ = std::make_shared<World>();
};

template <typename ExecutorType>
HarnessFactory factory() {
  return [] { return std::make_unique<FakeHarness<ExecutorType>>(); };
}

// The variable exists for its initialiser, which adds the tests before main runs them.
const bool kRegistered = Register("FakeConformance", factory<FakeExecutor>());

// --- Broken executors: each has one fault the suite must catch --------------------------------

class LimitOffByOne : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  // With a limit of 10, size 11 gets through and 12 does not, so only a file one byte over the
  // limit shows the fault. The inherited constructors stay public although this class body is
  // private.
  bool tooLarge(size_t size, int64_t limit) const override {
    return static_cast<int64_t>(size) > limit + 1;
  }
};

class IgnoresDescend : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  bool descends(const DescendFunc&, const std::string&) const override { return true; }
};

class PrefixTmpDirCheck : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  // Still refuses the directory itself but lets in a sibling such as "/builds/project.tmp2/x".
  bool insideTmpDir(const std::string& path) const override {
    return path.starts_with(job_.TmpDir) && path != job_.TmpDir;
  }
};

class VisitsRoot : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                 const archive::WalkFunc& visit) override {
    // The sound Walk reports only what is inside the project, never the project directory itself.
    archive::Entry root{.Name = ".", .Mode = archive::kModeDir | 0755};
    if (rt::Error err = visit(root, nullptr)) return err;
    return FakeExecutor::Walk(scope, descend, visit);
  }
};

// Turns a stopped step into an exit code, as an executor must not.
class ExitCodeOnCancel : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  rt::Result<int> Run(const rt::Scope& scope, const Command& command) override {
    auto result = FakeExecutor::Run(scope, command);
    // Exit codes pass through unchanged; any error, whatever its cause, becomes exit code 1.
    return result.has_value() ? result : rt::Result<int>(1);
  }
};

// Wraps the size error, so that callers testing its identity miss it.
class WrapsTooLarge : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                   int64_t limit) override {
    auto read = FakeExecutor::ReadFile(scope, name, limit);
    if (!read) return rt::Fail(rt::Wrap(read.error(), "read file"));
    return read;
  }
};

// Follows links wherever they point.
class FollowsLinksOut : public FakeExecutor {
  using FakeExecutor::FakeExecutor;
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                   int64_t limit) override {
    auto it = world_->project.find(std::string(name));
    // The in-memory world has no outside file to read, so a fixed text takes its place. Only a
    // name that is itself a link is caught; one that merely passes through a linked directory goes
    // to the sound code.
    if (it != world_->project.end() && it->second.kind == Node::kLink) return "secret";
    return FakeExecutor::ReadFile(scope, name, limit);
  }
};

// The number of failures that one case reports against an executor.
int failuresOf(std::string_view name, const HarnessFactory& make) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Failures are diverted into results, so an expected one does not fail the surrounding test.
    // Only those raised on this thread are caught.
    RunCase(name, make);
  }
  return results.size();
}

// Each fault runs only against the case named for it. ExitCodeOnCancel appears twice because
// cancel and deadline are separate cases.
TEST(ConformanceSuiteTest, CatchesBrokenExecutors) {
  struct Case {
    const char* fault;
    HarnessFactory make;
    const char* caught_by;
  };
  for (const Case& c : std::vector<Case>{
           {"limit off by one", factory<LimitOffByOne>(), "ReadFileLimit"},
           {"size error wrapped", factory<WrapsTooLarge>(), "ReadFileLimit"},
           {"descend test ignored", factory<IgnoresDescend>(), "WalkVisitsEveryEntryOnce"},
           {"root visited", factory<VisitsRoot>(), "WalkVisitsEveryEntryOnce"},
           {"temporary directory by prefix", factory<PrefixTmpDirCheck>(),
            "WriteFilesStayInTmpDir"},
           {"exit code on cancel", factory<ExitCodeOnCancel>(), "RunStoppedByCancel"},
           {"exit code at deadline", factory<ExitCodeOnCancel>(), "RunStoppedByDeadline"},
           {"links followed out", factory<FollowsLinksOut>(), "ReadFileRefusesEscapes"},
       }) {
    // One fault may trip several checks in a case, so any number above zero counts as caught.
    EXPECT_GT(failuresOf(c.caught_by, c.make), 0) << c.fault << " passed " << c.caught_by;
  }
}

TEST(ConformanceSuiteTest, UnknownCaseFails) {
  EXPECT_EQ(failuresOf("NoSuchCase", factory<FakeExecutor>()), 1);
}

TEST(ConformanceSuiteTest, EveryCaseIsRegistered) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::vector<std::string> registered;
  // The total counts include tests that a filter leaves out, so running this test alone still sees
  // the whole suite.
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (std::string_view(suite.name()) != "FakeConformance") continue;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      registered.emplace_back(suite.GetTestInfo(j)->name());
    }
  }
  // Compares order as well as names, so a missing, extra or misplaced case fails.
  EXPECT_EQ(registered, CaseNames());
}

}  // namespace
}  // namespace brelmoth::executor::conformance
