/*
 * Runs one set of behaviour checks against whichever Executor a harness makes. Each check is a
 * function over a Session, listed in kCases. RunCase finds one by name, has the harness make an
 * executor that writes to the session's log, calls Prepare unless the entry opts out, and runs the
 * check. Register turns the table into googletest tests that go through RunCase. The Session's
 * destructor calls Cleanup unless the check has done so. Checks judge an executor by its results
 * and errors, the job log, and the files the harness can show.
 */
#include "internal/executor/conformance/conformance.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"
#include "internal/rt/tempfile.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::conformance {
namespace {

using namespace std::chrono_literals;

// The job log of a case: collects everything written, from any thread, and lets a test wait
// for a text to appear.
class LogCapture : public rt::Writer {
 public:
  // The lock is released before the notification, so a woken waiter does not run straight into a
  // held mutex. All waiters are woken because they may look for different texts.
  rt::Error Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      text_.append(bytes);
    }
    changed_.notify_all();
    return {};
  }

  // Gives a copy, so a test can search it while other threads go on writing.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

  // Waits until the log from `from` on holds `want`, `stop` is requested or `timeout` passes.
  bool WaitFor(std::string_view want, size_t from, std::stop_token stop, rt::Duration timeout) {
    std::unique_lock lock(mu_);
    // Gives the predicate's final value: true when the text is there, even if it came just as time
    // ran out, and false after a timeout or stop without it.
    return changed_.wait_for(lock, stop, timeout, [&] {
      return text_.size() >= from && text_.find(want, from) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a
  // stop_token.
  std::condition_variable_any changed_;
  std::string text_;
};

// One case: its harness, the job log and the executor, cleaned up exactly once.
struct Session {
  LogCapture log;  // declared first: outlives the executor that writes to it
  // Declared before the executor and so destroyed after it.
  std::unique_ptr<Harness> harness;
  std::unique_ptr<Executor> executor;
  // Cases derive child scopes for steps they mean to end, so that this one stays usable for what
  // follows.
  rt::Scope scope = rt::Scope::Background().Child();
  // A case that calls Cleanup itself sets this first, which keeps the destructor from calling it a
  // second time.
  bool cleaned = false;

  // Runs before any member is destroyed, so Cleanup still has the log and the harness. It uses the
  // background scope because the case's own scope may have ended. After a failed Make there is no
  // executor and nothing to do.
  ~Session() {
    if (executor && !cleaned) {
      rt::Error err = executor->Cleanup(rt::Scope::Background());
      EXPECT_FALSE(err) << "Cleanup: " << err.Message();
    }
  }

  // Builds the lines into a script for the harness's shell. ASSERT cannot be used in a function
  // that returns a value, so a failed build is recorded as a test failure and an empty script goes
  // on in its place.
  Command command(std::vector<std::string> lines, vars::List env = {}) const {
    shellscript::Script script{.Shell = harness->Shell(), .Lines = std::move(lines)};
    auto text = script.Build();
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    return Command{.Name = "step_script", .Script = text.value_or(""), .Env = std::move(env)};
  }
};

std::string errText(const rt::Error& err) { return err ? err.Message() : "no error"; }

// --- Name and SourcesDir ----------------------------------------------------------------------

void nameAndSourcesDir(Session& s) {
  std::set<std::string> names = {"shell", "docker", "kubernetes"};
  EXPECT_TRUE(names.contains(s.executor->Name())) << s.executor->Name();
  EXPECT_FALSE(s.executor->SourcesDir().empty());
}

// --- Run ----------------------------------------------------------------------------------------

void runExitCodesAndOutput(Session& s) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // Each entry gives the script lines, the exit code, texts that must appear in the log and texts
  // that must not. The second shows that exit ends the script: "before" is printed, "never" is
  // not, and the code is 3. A non-zero exit is a result here, not an error.
  const std::vector<Case> cases = {
      {{"echo to-stdout", "echo to-stderr >&2"}, 0, {"to-stdout\n", "to-stderr\n"}, {}},
      {{"echo before", "exit 3", "echo never"}, 3, {"before\n"}, {"never\n"}},
      {{"exit 255"}, 255, {}, {}},
      {{"echo last"}, 0, {"last\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // The log grows over the whole session, so each script is judged only by what follows this
    // offset.
    size_t from = s.log.Text().size();
    auto result = s.executor->Run(s.scope, s.command(c.lines));
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, c.code);
    for (const std::string& text : c.shown) {
      // Where output may arrive after Run has returned, wait up to 30 seconds for it. The wait's
      // result can be ignored, since the next check reports a missing text.
      if (s.harness->OutputMayTrailRun()) {
        s.log.WaitFor(text, from, std::stop_token(), std::chrono::seconds(30));
      }
      EXPECT_NE(s.log.Text().find(text, from), std::string::npos) << s.log.Text().substr(from);
    }
    const std::string output = s.log.Text().substr(from);
    for (const std::string& text : c.hidden) {
      EXPECT_EQ(output.find(text), std::string::npos) << output;
    }
  }
}

void runSeesStepVariables(Session& s) {
  // The value is in Env alone; the script only names the variable, so "status=running" shows that
  // Env reached the step.
  vars::List env{{.Key = "CI_JOB_STATUS", .Value = "running", .Public = true, .Raw = true}};
  size_t from = s.log.Text().size();
  auto result = s.executor->Run(s.scope, s.command({"echo status=$CI_JOB_STATUS"}, env));
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*result, 0);
  EXPECT_NE(s.log.Text().find("status=running\n", from), std::string::npos) << s.log.Text();
}

// Runs a step that would sleep for ten minutes under `step`, ending the scope with `end` once
// the step has written "started". Gives Run's result.
rt::Result<int> runUntilEnded(Session& s, const rt::Scope& step, const std::function<void()>& end) {
  size_t from = s.log.Text().size();
  std::stop_source stop;
  rt::TaskGroup ender;  // joined before `stop` goes
  // The helper thread is needed because Run blocks this one. The token is copied into the lambda,
  // while the rest is captured by reference, which is sound because Wait is called before those
  // locals go.
  ender.Spawn("step-ender", [&, token = stop.get_token()] {
    // Should "started" never show, end the step anyway so that the case cannot hang.
    s.log.WaitFor("started\n", from, token, 120s);
    // If Run has already returned, stop was requested and there is no step left to end.
    if (!token.stop_requested()) end();
  });
  auto result = s.executor->Run(step, s.command({"echo started", "sleep 600", "echo finished"}));
  // Wakes the helper when Run came back early; otherwise Wait could last the full 120 seconds.
  stop.request_stop();
  ender.Wait();
  return result;
}

void runStoppedByCancel(Session& s) {
  rt::Scope step = s.scope.Child();
  // Cancels the child scope only. The cause is an error with its own text, yet the result must
  // still match ErrCanceled.
  auto result = runUntilEnded(s, step, [&] { step.Cancel(rt::Error("the job was canceled")); });
  ASSERT_FALSE(result.has_value()) << "exit code " << *result << " instead of the scope's error";
  EXPECT_TRUE(rt::Is(result.error(), rt::ErrCanceled)) << result.error().Message();
  // The step had begun, so the error must not be classed as one from a step that never started.
  EXPECT_FALSE(IsNotStarted(result.error()));
  EXPECT_EQ(s.log.Text().find("finished\n"), std::string::npos);

  // The executor stays usable: the after script runs after a canceled step.
  auto again = s.executor->Run(s.scope, s.command({"echo again"}));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, 0);
}

void runStoppedByDeadline(Session& s) {
  // The 2 seconds cover the whole Run, including any slow start, so the test does not ask whether
  // "started" was shown. The sleep of 600 seconds leaves no doubt about which ends first.
  rt::Scope timed = s.scope.WithTimeout(2s);
  auto result = s.executor->Run(timed, s.command({"echo started", "sleep 600", "echo finished"}));
  ASSERT_FALSE(result.has_value()) << "exit code " << *result << " instead of the scope's error";
  EXPECT_TRUE(rt::Is(result.error(), rt::ErrDeadlineExceeded)) << result.error().Message();
  EXPECT_EQ(s.log.Text().find("finished\n"), std::string::npos);
}

// --- ReadFile -----------------------------------------------------------------------------------

constexpr int64_t kLimit = 1 << 20;  // the job runner's limit for release descriptions

void readFileLimit(Session& s) {
  std::string exact(kLimit, 'x');
  // Different first and last bytes reveal a read that is shifted or loses an end.
  exact.front() = 'a';
  exact.back() = 'z';
  s.harness->PutFile("exact", exact);
  s.harness->PutFile("over", exact + "!");
  s.harness->PutFile("empty", "");
  s.harness->PutDir("dir");
  s.harness->PutFile("dir/nested", "nested content\n");

  auto read = s.executor->ReadFile(s.scope, "exact", kLimit);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of content.
  EXPECT_TRUE(*read == exact) << "content of " << read->size() << " bytes differs";

  // One byte past the limit, 1048577 against 1048576, must give the error and not a shortened
  // result.
  auto over = s.executor->ReadFile(s.scope, "over", kLimit);
  ASSERT_FALSE(over.has_value()) << "read " << over->size() << " bytes past the limit";
  EXPECT_TRUE(over.error().SameAs(ErrFileTooLarge)) << over.error().Message();

  auto whole = s.executor->ReadFile(s.scope, "over", kLimit + 1);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->size(), static_cast<size_t>(kLimit + 1));

  // A limit of 0 still admits an empty file, as its size does not pass the limit.
  auto empty = s.executor->ReadFile(s.scope, "empty", 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  // Three spellings of one path: a leading "./", a doubled slash and a trailing slash must all
  // lead to the same file.
  for (std::string_view name : {"dir/nested", "./dir//nested", "dir/nested/"}) {
    auto nested = s.executor->ReadFile(s.scope, name, 100);
    ASSERT_TRUE(nested.has_value()) << name << ": " << nested.error().Message();
    EXPECT_EQ(*nested, "nested content\n") << name;
  }
}

void readFileRefusesEscapes(Session& s) {
  std::string outside = s.harness->OutsideFile();
  std::filesystem::path outside_path(outside);
  std::string climb;
  // Going up from the root stays at the root, so surplus "../" parts do no harm; 32 of them
  // suffice for a link up to 32 levels deep. The outside path is then added without its leading
  // slash.
  for (int i = 0; i < 32; ++i) climb += "../";
  s.harness->PutDir("dir");
  s.harness->PutSymlink("absolute-link", outside);
  s.harness->PutSymlink("climbing-link", climb + outside.substr(outside.find_first_not_of('/')));
  // Here the link is a directory in the middle of the path, so checking only the last component
  // would not notice it.
  s.harness->PutSymlink("dir-link", outside_path.parent_path().string());

  // Covers climbing, absolute, empty and backslash names, links out of the project, and two names
  // inside it that are no readable file: a missing one and a directory. The explicit length 5
  // keeps the NUL byte in the string, where a plain C string would end.
  for (const std::string& name : std::vector<std::string>{
           "../escape", outside, "dir/../../escape", "", ".", "dir\\..\\..\\escape",
           std::string("dir/\0x", 5), "absolute-link", "climbing-link",
           "dir-link/" + outside_path.filename().string(), "missing", "dir"}) {
    auto read = s.executor->ReadFile(s.scope, name, kLimit);
    EXPECT_FALSE(read.has_value()) << "ReadFile(" << name << ") gave " << read->size() << " bytes";
    if (!read) {
      // The refusal must concern the name or the kind of file, not its size.
      EXPECT_FALSE(read.error().SameAs(ErrFileTooLarge)) << name;
    }
  }
}

// --- Walk ---------------------------------------------------------------------------------------

struct Visit {
  archive::Entry entry;
  bool had_opener = false;
  std::string content;  // read through the opener
};

// Keeps a copy of the entry and reads the content during the visit itself, so nothing depends on
// the opener afterwards. An entry without an opener is recorded with empty content. A read error
// is returned to Walk as the visit's error.
rt::Error collect(std::vector<Visit>& visits, const archive::Entry& entry,
                  const archive::OpenFunc& open) {
  Visit visit{.entry = entry, .had_opener = static_cast<bool>(open)};
  if (open) {
    auto reader = open();
    if (!reader) return reader.error();
    if (rt::Error err = archive::ReadAll(**reader, visit.content)) return err;
  }
  visits.push_back(std::move(visit));
  return {};
}

// "a/skip" holds both a file and a directory, so a walk that wrongly enters it shows up by either.
// The link points to a regular file, which tells apart a walk that follows links from one that
// reports them.
void seedTree(Harness& h) {
  h.PutDir("a");
  h.PutFile("a/f", "content of f");
  h.PutDir("a/skip");
  h.PutFile("a/skip/inner", "never visited");
  h.PutDir("a/skip/deeper");
  h.PutFile("b", "bb");
  h.PutSymlink("l", "a/f");
}

void walkVisitsEveryEntryOnce(Session& s) {
  seedTree(*s.harness);
  std::vector<Visit> visits;
  std::vector<std::string> asked;
  rt::Error err = s.executor->Walk(
      s.scope,
      [&](std::string_view name) {
        asked.emplace_back(name);
        // Refusing "a/skip" keeps the walk out of it, but the directory itself is still visited
        // and is expected in the list below.
        return name != "a/skip";
      },
      [&](const archive::Entry& e, const archive::OpenFunc& open) {
        return collect(visits, e, open);
      });
  ASSERT_FALSE(err) << err.Message();

  // Holds pointers into `visits`, so that vector must not change until the last use of this map.
  std::map<std::string, const Visit*> by_name;
  std::vector<std::string> order;
  for (const Visit& v : visits) {
    EXPECT_TRUE(by_name.emplace(v.entry.Name, &v).second) << "visited twice: " << v.entry.Name;
    order.push_back(v.entry.Name);
  }
  std::vector<std::string> names;
  for (const auto& [name, v] : by_name) names.push_back(name);
  // The map gives its keys sorted, so the comparison does not depend on the order among siblings.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/f", "a/skip", "b", "l"}));

  // A directory comes before what lies below it.
  auto pos = [&](std::string_view name) { return std::find(order.begin(), order.end(), name); };
  EXPECT_LT(pos("a"), pos("a/f"));
  EXPECT_LT(pos("a"), pos("a/skip"));

  // Tested first because operator[] would insert a null pointer for a missing name, and the checks
  // would then dereference it.
  if (by_name.contains("a")) {
    EXPECT_TRUE(by_name["a"]->entry.IsDir());
    EXPECT_FALSE(by_name["a"]->had_opener);
  }
  if (by_name.contains("a/f")) {
    EXPECT_TRUE(by_name["a/f"]->entry.IsRegular());
    EXPECT_TRUE(by_name["a/f"]->had_opener);
    EXPECT_EQ(by_name["a/f"]->content, "content of f");
    // "content of f" is 12 bytes long.
    EXPECT_EQ(by_name["a/f"]->entry.Size, 12);
  }
  if (by_name.contains("l")) {
    EXPECT_TRUE(by_name["l"]->entry.IsSymlink());
    EXPECT_EQ(by_name["l"]->entry.LinkTarget, "a/f");
    EXPECT_FALSE(by_name["l"]->had_opener);
  }
  // Only directories are offered to the descend test, each by its relative name.
  for (const std::string& name : asked) {
    EXPECT_TRUE(name == "a" || name == "a/skip") << "descend test asked about " << name;
  }
  EXPECT_NE(std::find(asked.begin(), asked.end(), "a/skip"), asked.end());

  // Without a descend test the walk goes everywhere.
  visits.clear();
  err = s.executor->Walk(
      s.scope, nullptr,
      [&](const archive::Entry& e, const archive::OpenFunc& o) { return collect(visits, e, o); });
  ASSERT_FALSE(err) << err.Message();
  names.clear();
  for (const Visit& v : visits) names.push_back(v.entry.Name);
  // Sorted for the comparison, since the order among siblings is left to the executor.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/f", "a/skip", "a/skip/deeper", "a/skip/inner",
                                             "b", "l"}));
}

void walkStopsAtTheFirstVisitError(Session& s) {
  seedTree(*s.harness);
  const rt::Error stop("stop here");
  int calls = 0;
  rt::Error err =
      s.executor->Walk(s.scope, nullptr, [&](const archive::Entry&, const archive::OpenFunc&) {
        // Succeeds on the first visit and fails on the second of a possible seven. A count of
        // exactly 2 afterwards proves that no entry was visited after the error.
        return ++calls == 2 ? stop : rt::Error();
      });
  EXPECT_TRUE(rt::Is(err, stop)) << errText(err);
  EXPECT_EQ(calls, 2);
}

void walkOfAMissingProjectDirFails(Session& s) {
  s.harness->RemoveProjectDir();
  int calls = 0;
  rt::Error err =
      s.executor->Walk(s.scope, nullptr, [&](const archive::Entry&, const archive::OpenFunc&) {
        ++calls;
        return rt::Error();
      });
  // A missing directory must give an error and not pass for an empty project.
  EXPECT_TRUE(rt::Is(err, rt::ErrNotExist)) << errText(err);
  EXPECT_EQ(calls, 0);
}

// --- WriteFiles ---------------------------------------------------------------------------------

void writeFilesStayInTmpDir(Session& s) {
  const std::string tmp = s.harness->TmpDir();
  // Harnesses differ here: where subdirectories can be written, the nested file must arrive; where
  // not, a path into one must be refused.
  const bool nested = s.harness->WritesSubdirectories();
  // The second path holds a "." component and must end up as tmp + "/EMPTY". A Mode of 0 asks for
  // the default, which the checks below expect to be 0600.
  std::vector<File> files = {
      {.Path = tmp + "/VARIABLE", .Content = "secret\n", .Mode = 0600},
      {.Path = tmp + "/./EMPTY", .Content = "", .Mode = 0},
  };
  if (nested) files.push_back({.Path = tmp + "/sub/dir/OTHER", .Content = "other", .Mode = 0});
  rt::Error err = s.executor->WriteFiles(s.scope, files);
  ASSERT_FALSE(err) << err.Message();
  struct Want {
    std::string path, content;
    uint32_t mode;
  };
  std::vector<Want> wants = {{tmp + "/VARIABLE", "secret\n", 0600}, {tmp + "/EMPTY", "", 0600}};
  if (nested) wants.push_back({tmp + "/sub/dir/OTHER", "other", 0600});
  for (const Want& want : wants) {
    auto state = s.harness->Inspect(want.path);
    ASSERT_TRUE(state.has_value()) << want.path << " was not written";
    EXPECT_EQ(state->Content, want.content) << want.path;
    // Masks off all but the permission bits, as Mode may carry the file type too.
    EXPECT_EQ(state->Mode & 0777, want.mode) << want.path;
  }

  std::string parent = std::filesystem::path(tmp).parent_path().string();
  // tmp + "x/f" starts with the same characters as the directory but lies beside it, so a bare
  // prefix comparison would let it through. "/sub/../../escape" goes down one level and up two,
  // ending in the parent.
  std::vector<std::string> refused = {tmp,
                                      tmp + "/",
                                      tmp + "x/f",
                                      tmp + "/../escape",
                                      tmp + "/sub/../../escape",
                                      parent + "/escape",
                                      std::string("relative/f")};
  if (!nested) refused.push_back(tmp + "/sub/OTHER");
  for (const std::string& path : refused) {
    rt::Error refusal = s.executor->WriteFiles(
        s.scope, std::vector<File>{{.Path = path, .Content = "x", .Mode = 0600}});
    EXPECT_TRUE(refusal) << "wrote " << path;
  }
  // An error alone is not enough: none of these writes may leave a file behind. "/sub/OTHER" is
  // passed over where subdirectories are allowed, since it was not tried there.
  for (const std::string& path : {tmp + "x/f", parent + "/escape", tmp + "/sub/OTHER"}) {
    if (nested && path == tmp + "/sub/OTHER") continue;
    EXPECT_FALSE(s.harness->Inspect(path).has_value()) << path << " exists";
  }
}

// --- Cleanup ------------------------------------------------------------------------------------

void cleanupRemovesWhatWasWritten(Session& s) {
  std::string path = s.harness->TmpDir() + "/FILE_VARIABLE";
  rt::Error err =
      s.executor->WriteFiles(s.scope, std::vector<File>{{.Path = path, .Content = "v"}});
  ASSERT_FALSE(err) << err.Message();
  // Without this check the last one would also pass if the file had never been written.
  ASSERT_TRUE(s.harness->Inspect(path).has_value());
  // Set before the call, so that the destructor does not repeat Cleanup even when it fails here.
  s.cleaned = true;
  err = s.executor->Cleanup(rt::Scope::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(s.harness->Inspect(path).has_value()) << path << " outlived Cleanup";
}

// Its table entry turns Prepare off, so Cleanup meets an executor that has only been made and must
// still succeed.
void cleanupWithoutPrepare(Session& s) {
  s.cleaned = true;
  rt::Error err = s.executor->Cleanup(rt::Scope::Background());
  EXPECT_FALSE(err) << err.Message();
}

// --- Tracked ------------------------------------------------------------------------------------

void trackedOutsideGitIsUnavailable(Session& s) {
  s.harness->PutFile("file", "x");
  archive::TrackedSet set = s.executor->Tracked(s.scope);
  EXPECT_FALSE(set.Available);
  // The file exists, yet with no set available the answer has to be no.
  EXPECT_FALSE(set.IsTracked("file"));
}

// --- Extract ------------------------------------------------------------------------------------

struct ZipItem {
  std::string name;
  std::string content;
  uint32_t unix_mode;  // type and permission bits as stat gives them
};

// Writes a zip file with libzip; names are stored as given, also hostile ones.
rt::Error writeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) return rt::Errorf("create zip {}: libzip error {}", path, code);
  for (const ZipItem& item : items) {
    // The last argument, 0, tells libzip not to free the buffer. It is not copied either and is
    // read when the archive is closed, so `items` must stay alive until zip_close returns.
    zip_source_t* source = zip_source_buffer(zip, item.content.data(), item.content.size(), 0);
    zip_int64_t index = source ? zip_file_add(zip, item.name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      // zip_file_add takes the source over only on success; after a failure it is still ours to
      // free.
      if (source) zip_source_free(source);
      zip_discard(zip);
      return rt::Errorf("add {} to zip", item.name);
    }
    // The Unix mode belongs in the upper 16 bits of the attributes: 0100644 is 0x81A4 and is
    // stored as 0x81A40000.
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, item.unix_mode << 16);
  }
  // The file is written at this point. A failed close leaves the archive open, so it must be
  // discarded to release it.
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return rt::Errorf("write zip {}", path);
  }
  return {};
}

void extractWarnsAndGoesOn(Session& s) {
  auto dir = rt::MkdirTemp(::testing::TempDir(), "conformance-zip-*");
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  std::string zip_path = *dir + "/artifacts.zip";
  // The climbing name stands between good entries, so finding "d/g" afterwards proves that
  // extraction went on past it.
  rt::Error err = writeZip(zip_path, {{"d/", "", 0040755},
                                      {"d/f", "zip content", 0100644},
                                      {"../evil", "escaped", 0100644},
                                      {"d/g", "more", 0100600}});
  ASSERT_FALSE(err) << err.Message();

  std::vector<std::string> warnings;
  err = s.executor->Extract(s.scope, zip_path,
                            [&](const std::string& text) { warnings.push_back(text); });
  // A refused entry is a matter for exactly one warning that names it; the call as a whole still
  // succeeds.
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("../evil"), std::string::npos) << warnings[0];

  for (auto [name, content] : {std::pair{"d/f", "zip content"}, std::pair{"d/g", "more"}}) {
    auto read = s.executor->ReadFile(s.scope, name, 100);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().Message();
    EXPECT_EQ(*read, content);
  }
  // Nor may the entry land in the project with its ".." stripped.
  EXPECT_FALSE(s.executor->ReadFile(s.scope, "evil", 100).has_value());

  // Unlike a bad entry, an archive that cannot be opened has to fail the call.
  err = s.executor->Extract(s.scope, *dir + "/missing.zip", [](const std::string&) {});
  EXPECT_TRUE(err) << "extracting a missing archive succeeded";
  std::filesystem::remove_all(*dir);
}

// --- Registry -----------------------------------------------------------------------------------

struct Case {
  const char* name;
  void (*run)(Session&);
  // On by default, so that the table mentions it only for the case that goes without Prepare.
  bool prepare = true;
};

// Names must be unique, as RunCase takes the first match. A check missing from this table is
// neither listed nor registered.
const Case kCases[] = {
    {"NameAndSourcesDir", nameAndSourcesDir},
    {"RunExitCodesAndOutput", runExitCodesAndOutput},
    {"RunSeesStepVariables", runSeesStepVariables},
    {"RunStoppedByCancel", runStoppedByCancel},
    {"RunStoppedByDeadline", runStoppedByDeadline},
    {"ReadFileLimit", readFileLimit},
    {"ReadFileRefusesEscapes", readFileRefusesEscapes},
    {"WalkVisitsEveryEntryOnce", walkVisitsEveryEntryOnce},
    {"WalkStopsAtTheFirstVisitError", walkStopsAtTheFirstVisitError},
    {"WalkOfAMissingProjectDirFails", walkOfAMissingProjectDirFails},
    {"WriteFilesStayInTmpDir", writeFilesStayInTmpDir},
    {"CleanupRemovesWhatWasWritten", cleanupRemovesWhatWasWritten},
    {"CleanupWithoutPrepare", cleanupWithoutPrepare, false},
    {"TrackedOutsideGitIsUnavailable", trackedOutsideGitIsUnavailable},
    {"ExtractWarnsAndGoesOn", extractWarnsAndGoesOn},
};

// Keeps its own copies of the name and factory, because googletest creates and runs tests after
// Register has returned.
class CaseTest : public ::testing::Test {
 public:
  CaseTest(std::string name, HarnessFactory make)
      : name_(std::move(name)), make_(std::move(make)) {}
  void TestBody() override { RunCase(name_, make_); }

 private:
  std::string name_;
  HarnessFactory make_;
};

}  // namespace

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const Case& c : kCases) names.emplace_back(c.name);
  return names;
}

void RunCase(std::string_view name, const HarnessFactory& make) {
  auto found = std::find_if(std::begin(kCases), std::end(kCases),
                            [&](const Case& c) { return c.name == name; });
  ASSERT_NE(found, std::end(kCases)) << "unknown conformance case " << name;
  // Lives until the function returns, so every early exit below still passes through its
  // destructor. If Prepare fails, the executor is already in place and gets its Cleanup.
  Session s;
  s.harness = make();
  ASSERT_NE(s.harness, nullptr);
  auto made = s.harness->Make(s.log);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  s.executor = std::move(*made);
  if (found->prepare) {
    rt::Error err = s.executor->Prepare(s.scope);
    ASSERT_FALSE(err) << "Prepare: " << err.Message();
  }
  found->run(s);
}

// Has to be called before RUN_ALL_TESTS, as googletest requires of tests registered at run time.
// The constant result lets a call initialise a variable at namespace scope.
bool Register(const std::string& suite, HarnessFactory make) {
  for (const Case& c : kCases) {
    // Copied into the factory lambda along with `make`, so that the lambda depends on nothing
    // local here. googletest owns and deletes the test object it returns.
    std::string name = c.name;
    ::testing::RegisterTest(
        suite.c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
        [name, make]() -> ::testing::Test* { return new CaseTest(name, make); });
  }
  return true;
}

}  // namespace brelmoth::executor::conformance
