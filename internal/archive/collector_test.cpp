// Selectors, collectors and the dispatch, on real trees in temporary folders; the archives are
// read back by ReadZip, zlib and the system's unzip.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

#include "internal/archive/dispatch.h"
#include "internal/archive/report_collector.h"
#include "internal/archive/test_util.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_collector.h"
#include "internal/archive/zip_reader.h"
#include "internal/rt/crypto.h"

namespace brelmoth::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Builds a selector from patterns that must all be accepted. A warning fails the test but the
// selector is still returned. The project directory is the fixed text "/builds/p", although the
// collector tests walk a temporary folder; that works because their patterns are relative.
Selector mustSelect(std::vector<std::string> paths, std::vector<std::string> excludes = {},
                    bool untracked = false, const TrackedSet* tracked = nullptr) {
  auto [sel, warnings] = NewSelector(paths, excludes, untracked, "/builds/p", tracked);
  EXPECT_THAT(warnings, IsEmpty());
  return sel;
}

// A mode without type bits means a regular file; directories, links and pipes add a kMode flag to
// the permissions.
Entry file(std::string name) { return Entry{.Name = std::move(name), .Mode = 0644}; }
Entry dir(std::string name) { return Entry{.Name = std::move(name), .Mode = kModeDir | 0755}; }

TEST(SelectorTest, WarnsAboutPatternsItDrops) {
  // A default TrackedSet plays the project without a repository, which makes the request for
  // untracked files end in a warning.
  TrackedSet notRepo;
  auto [sel, warnings] =
      NewSelector({"  ", "/elsewhere/x", "/builds/p/out", "a/../b", "[", "ok/**"},
                  {"/builds/px", "**/*.tmp"}, true, "/builds/p/", &notRepo);
  // Each dropped pattern gives one warning, in the order paths, excludes, untracked.
  // "/builds/p/out" is missing here because it lies below the project directory and becomes "out".
  // "/builds/px" shares the leading characters but is a sibling, so it is refused.
  EXPECT_THAT(warnings,
              ElementsAre("path:   : empty pattern",
                          "path: /elsewhere/x: path escapes the project directory",
                          "path: a/../b: path escapes the project directory",
                          "path: [: syntax error in pattern",
                          "exclude: /builds/px: path escapes the project directory",
                          "untracked: the project directory is not a Git repository, no untracked "
                          "files are added"));
  EXPECT_TRUE(sel.Wants(file("out/bin")));
  EXPECT_TRUE(sel.Wants(file("ok/deep/x")));
  EXPECT_FALSE(sel.Wants(file("ok/deep/x.tmp")));
  EXPECT_FALSE(sel.Wants(file("other")));  // untracked was dropped

  // The project directory itself as a pattern selects everything below it.
  auto [all, none] = NewSelector({"/builds/p"}, {}, false, "/builds/p", nullptr);
  EXPECT_THAT(none, IsEmpty());
  EXPECT_TRUE(all.Wants(file("any/thing")));
  // With no project directory known, an absolute pattern has nothing to be made relative to and is
  // dropped.
  auto [noDir, w] = NewSelector({"/x"}, {}, false, "", nullptr);
  EXPECT_THAT(w, ElementsAre("path: /x: path escapes the project directory"));
}

TEST(SelectorTest, ExcludeThenIncludeThenUntracked) {
  // The first list names tracked files, the second a folder whose whole content counts as tracked:
  // "vendor/lib/x" is refused below without being listed itself.
  TrackedSet tracked = NewTrackedSet({"src/main.c", "README"}, {"vendor/lib"});
  Selector sel = mustSelect({"build"}, {"build/*.o", "secret"}, true, &tracked);
  EXPECT_TRUE(sel.Wants(dir("build")));
  EXPECT_TRUE(sel.Wants(file("build/out/x.o")));  // the exclusion names one level only
  EXPECT_FALSE(sel.Wants(file("build/x.o")));
  EXPECT_FALSE(sel.Wants(file("secret")));
  EXPECT_TRUE(sel.Wants(file("src/new.c")));  // untracked
  EXPECT_FALSE(sel.Wants(file("src/main.c")));
  EXPECT_FALSE(sel.Wants(file("vendor/lib/x")));
  EXPECT_FALSE(sel.Wants(dir("src")));  // untracked takes no directories
  EXPECT_FALSE(sel.Wants(file(".git/config")));
  EXPECT_FALSE(sel.Wants(file(".git")));

  // With untracked files wanted, any folder may hold some, so "src" must be entered although no
  // path pattern names it; ".git" stays closed.
  EXPECT_TRUE(sel.MayDescend("src"));
  EXPECT_FALSE(sel.MayDescend(".git"));
  EXPECT_FALSE(sel.MayDescend(".git/objects"));

  Selector narrow = mustSelect({"src/*/gen"}, {"src"});
  EXPECT_TRUE(narrow.MayDescend("src"));  // exclusions never stop the descent
  EXPECT_TRUE(narrow.MayDescend("src/lib/gen/deep"));
  EXPECT_FALSE(narrow.MayDescend("docs"));
}

// Gives each test a project tree and a separate work folder for the collectors' files. The two are
// siblings, so a walk of the project never meets an archive that is being written.
class CollectorTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_ / "project"; }
  std::string work() const { return tmp_ / "work"; }

  void SetUp() override {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(work());
  }

  // Walks the project into the dispatch. A Warn function set by the test is kept; otherwise
  // warnings go to warnings_, which is not cleared between walks. The installed function refers to
  // this fixture.
  rt::Error walk(Dispatch& d) {
    if (!d.Warn) d.Warn = [this](const std::string& w) { warnings_.push_back(w); };
    return WalkDir(
        root(), [&](std::string_view n) { return d.MayDescend(n); },
        [&](const Entry& e, const OpenFunc& o) { return d.Visit(e, o); });
  }

  // Names what is left in the work folder, in the unspecified order of directory_iterator; the
  // tests compare only the count or emptiness.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Reads an archive back into a map by name. The map sorts and merges equal names, so a test that
  // cares about sequence or repeated headers must pass order. Contents are read only when asked
  // for, and only for entries that come with an opener.
  std::map<std::string, Entry> readZip(const std::string& path,
                                       std::map<std::string, std::string>* contents = nullptr,
                                       std::vector<std::string>* order = nullptr) {
    std::map<std::string, Entry> entries;
    rt::Error err =
        ReadZip(rt::Scope(), path, nullptr, [&](const Entry& e, const OpenFunc& open) -> rt::Error {
          entries[e.Name] = e;
          if (order) order->push_back(e.Name);
          if (open && contents) {
            auto r = open();
            if (!r) return r.error();
            // The subscript creates the key before any byte is read, so an empty file still
            // appears in contents, with an empty string.
            return ReadAll(**r, (*contents)[e.Name]);
          }
          return {};
        });
    EXPECT_FALSE(err) << err.Message();
    return entries;
  }

  TempDir tmp_;
  std::vector<std::string> warnings_;
};

TEST_F(CollectorTest, ZipRoundTripsThroughReadZipAndUnzip) {
  WriteFile(root() + "/build/b.txt", "bbb");
  WriteFile(root() + "/build/sub/a.bin", std::string(100000, 'a'));
  WriteFile(root() + "/build/empty", "");
  WriteFile(root() + "/other.txt", "not wanted");
  ASSERT_EQ(::chmod((root() + "/build/b.txt").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("sub/a.bin", (root() + "/build/link").c_str()), 0);
  // Link targets count from the folder of the link: from "build", the first ".." reaches the
  // project root and the second already leaves it.
  ASSERT_EQ(::symlink("../../../etc/passwd", (root() + "/build/escape").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (root() + "/build/abs").c_str()), 0);
  // "C:/x" is an ordinary relative name here, so this link is kept, unlike the two before it.
  ASSERT_EQ(::symlink("C:/x", (root() + "/build/drive").c_str()), 0);

  auto zc = NewZipCollector(work(), mustSelect({"build"}), 0);
  ASSERT_TRUE(zc);
  Dispatch d{.Collectors = {zc->get()}};
  ASSERT_FALSE(walk(d));
  EXPECT_THAT(warnings_,
              ElementsAre("build/abs: symlink target \"/etc/passwd\" points outside the project "
                          "directory",
                          "build/escape: symlink target \"../../../etc/passwd\" points outside "
                          "the project directory"));
  auto out = (*zc)->Finish();
  ASSERT_TRUE(out) << out.error().Message();
  // The folders "build" and "build/sub" are not counted, and the two refused links were never
  // added.
  EXPECT_EQ(out->Files, 5);  // b.txt, drive, empty, link, sub/a.bin
  EXPECT_THAT(out->Path, ::testing::StartsWith(work() + "/brelmoth-archive-"));
  EXPECT_THAT(out->Path, ::testing::EndsWith(".zip"));
  const std::string bytes = ReadFile(out->Path);
  // Size and hash are compared with the bytes on disk, so a figure taken before the last write to
  // the file would fail here.
  EXPECT_EQ(out->Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(out->Sha256, rt::Sha256Hex(bytes));
  EXPECT_EQ(testing::LstatMode(out->Path) & 0777, 0600u);

  std::map<std::string, std::string> contents;
  std::vector<std::string> order;
  auto entries = readZip(out->Path, &contents, &order);
  // Entries come in sorted order with each folder ahead of its content, whatever the order in
  // which the test created them.
  EXPECT_THAT(order, ElementsAre("build", "build/b.txt", "build/drive", "build/empty", "build/link",
                                 "build/sub", "build/sub/a.bin"));
  EXPECT_EQ(entries["build"].Mode, kModeDir | 0755);
  EXPECT_EQ(entries["build/b.txt"].Mode, 0750u);
  EXPECT_EQ(contents["build/b.txt"], "bbb");
  EXPECT_EQ(contents["build/sub/a.bin"], std::string(100000, 'a'));
  EXPECT_EQ(entries["build/link"].Mode, kModeSymlink | 0777);
  EXPECT_EQ(entries["build/link"].LinkTarget, "sub/a.bin");
  EXPECT_EQ(entries["build/drive"].LinkTarget, "C:/x");
  EXPECT_TRUE(entries["build/b.txt"].ModTime.has_value());

  // The system's unzip is a second reader: an error made alike by the zip writer and ReadZip would
  // cancel out in the checks above. A link must come out as a link, not as a copy of its target.
  const std::string unzipDir = tmp_ / "unzipped";
  std::string cmd = "unzip -q -o '" + out->Path + "' -d '" + unzipDir + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(unzipDir + "/build/sub/a.bin"), std::string(100000, 'a'));
  EXPECT_EQ(testing::ReadLinkText(unzipDir + "/build/link"), "sub/a.bin");
  ASSERT_EQ(std::system(("unzip -tq '" + out->Path + "' >/dev/null 2>&1").c_str()), 0);
}

// Calls Add directly, without walk or dispatch, and shows that a refused entry does not spoil the
// archive.
TEST_F(CollectorTest, ZipAddRules) {
  auto zc = NewZipCollector(work(), Selector(), 0);
  ASSERT_TRUE(zc);
  ZipCollector& z = **zc;
  EXPECT_TRUE(z.Add(dir("d")));
  EXPECT_TRUE(z.Add(dir("d/")));  // the same directory: no second header
  auto bad = z.Add(file("../x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "../x: path escapes the project directory");
  EXPECT_TRUE(rt::Is(bad.error(), ErrPathEscapes));
  // The message shows the type letter only; the permission bits 0644 are masked out, hence
  // "p---------".
  auto fifo = z.Add(Entry{.Name = "p", .Mode = kModeNamedPipe | 0644});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "p: unsupported file type p---------");
  EXPECT_FALSE(z.Err());  // problems of single entries leave the collector healthy
  auto out = z.Finish();
  // One added directory is enough for success with Files 0, whereas a collector that received
  // nothing ends in ErrNoMatchingFiles.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Files, 0);  // directories only is still an archive
  std::vector<std::string> order;
  readZip(out->Path, nullptr, &order);
  EXPECT_THAT(order, ElementsAre("d"));
  EXPECT_EQ(z.Finish().error().Message(), "archive already finished");
}

// A walk that matches nothing is no error in itself; each collector reports it in Finish and
// removes its temporary file there.
TEST_F(CollectorTest, NothingMatchedRemovesTheFile) {
  WriteFile(root() + "/a", "a");
  auto zc = NewZipCollector(work(), mustSelect({"missing"}), 0);
  auto rc = NewReportCollector(work(), mustSelect({"missing"}), "gzip", 0);
  ASSERT_TRUE(zc && rc);
  Dispatch d{.Collectors = {zc->get(), rc->get()}};
  ASSERT_FALSE(walk(d));
  EXPECT_TRUE(rt::Is((*zc)->Finish().error(), ErrNoMatchingFiles));
  EXPECT_TRUE(rt::Is((*rc)->Finish().error(), ErrNoMatchingFiles));
  EXPECT_THAT(workFiles(), IsEmpty());
}

TEST_F(CollectorTest, SizeLimitIsExact) {
  // The repeated half compresses well, the random half does not, so the archive stays large enough
  // for the limits below. The content is written once: every build must read the same bytes for
  // the sizes to be comparable.
  WriteFile(root() + "/data/x", std::string(20000, 'x') + rt::RandomBytes(20000).value());
  WriteFile(root() + "/data/y", "yyy");
  // Runs one full walk and Finish under the given limit; 0 means no limit. The walk must succeed
  // even when the limit is broken, since only Finish reports that.
  auto build = [&](int64_t limit) {
    auto zc = NewZipCollector(work(), mustSelect({"data"}), limit);
    EXPECT_TRUE(zc);
    Dispatch d{.Collectors = {zc->get()}};
    EXPECT_FALSE(walk(d));
    return (*zc)->Finish();
  };
  auto full = build(0);
  ASSERT_TRUE(full);
  const int64_t n = full->Size;
  // A finished file belongs to the caller, and leaving it would upset the later check for an empty
  // work folder.
  std::filesystem::remove(full->Path);

  auto exact = build(n);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->Size, n);
  std::filesystem::remove(exact->Path);

  // With the unlimited size n as measure, a limit of n passes and n - 1 fails, so the limit covers
  // every byte of the file, including what Finish writes.
  auto over = build(n - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(rt::Is(over.error(), ErrArchiveTooLarge));
  EXPECT_EQ(over.error().Message(), "archive exceeds the size limit");
  EXPECT_THAT(workFiles(), IsEmpty());

  // A limit far below the content stops the collector during the walk, leaving it out of the
  // rest of the walk.
  auto tiny = NewZipCollector(work(), mustSelect({"data"}), 100);
  Dispatch d{.Collectors = {tiny->get()}};
  EXPECT_FALSE(walk(d));
  EXPECT_TRUE(rt::Is((*tiny)->Err(), ErrArchiveTooLarge));
  // The only collector has failed, so nobody is left who could want anything below "data". Finish
  // then returns the stored error rather than a new one.
  EXPECT_FALSE(d.MayDescend("data"));
  EXPECT_TRUE(rt::Is((*tiny)->Finish().error(), ErrArchiveTooLarge));
  EXPECT_THAT(workFiles(), IsEmpty());
}

TEST_F(CollectorTest, AbortAndDestructionRemoveTheFile) {
  {
    auto zc = NewZipCollector(work(), Selector(), 0);
    ASSERT_TRUE(zc && (*zc)->Add(file("f")));
    EXPECT_THAT(workFiles(), ::testing::SizeIs(1));
    (*zc)->Abort();
    EXPECT_THAT(workFiles(), IsEmpty());
    EXPECT_EQ((*zc)->Finish().error().Message(), "archive already finished");
  }
  {
    // Leaving this block destroys both collectors with neither Finish nor Abort called; that alone
    // has to remove their files.
    auto zc = NewZipCollector(work(), Selector(), 0);
    auto rc = NewReportCollector(work(), Selector(), "raw", 0);
    ASSERT_TRUE(zc && rc && (*zc)->Add(file("f")));
  }
  EXPECT_THAT(workFiles(), IsEmpty());
}

// One member of a gzip file: the name from its header, its modification time in seconds since
// 1970, and the unpacked content.
struct GzipMember {
  std::string name;
  uLong time = 0;
  std::string content;
};

// Splits concatenated gzip members. inflate stops at the end of one member, so each gets a fresh
// stream, and total_in tells how far to move on: if the first member takes 120 bytes, the second
// starts at pos 120.
std::vector<GzipMember> readGzipMembers(const std::string& bytes) {
  std::vector<GzipMember> members;
  size_t pos = 0;
  while (pos < bytes.size()) {
    z_stream zs{};
    // 15 selects the largest window; adding 16 makes zlib accept a gzip header only.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    char name[512] = {};
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name);
    header.name_max = sizeof name;
    inflateGetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    zs.avail_in = static_cast<uInt>(bytes.size() - pos);
    GzipMember m;
    char out[4096];
    int rc;
    // Output is appended before rc is tested, because the call that returns Z_STREAM_END may still
    // have delivered bytes.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      rc = inflate(&zs, Z_NO_FLUSH);
      m.content.append(out, sizeof out - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    pos += zs.total_in;
    inflateEnd(&zs);
    m.name = name;
    m.time = header.time;
    members.push_back(m);
    // After damaged data the position no longer marks the start of a member, and might not have
    // moved at all, so going on could loop forever.
    if (rc != Z_STREAM_END) break;
  }
  return members;
}

TEST_F(CollectorTest, GzipReportHasOneMemberPerFileWithNameAndTime) {
  WriteFile(root() + "/reports/b.xml", "<b/>");
  WriteFile(root() + "/reports/a.xml", std::string(50000, 'a'));
  WriteFile(root() + "/reports/caf\xc3\xa9.xml", "latin");
  // The second element is the modification time, which is what the gzip header must carry; the
  // first sets the access time.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/reports/b.xml").c_str(), times, 0), 0);

  auto rc = NewReportCollector(work(), mustSelect({"reports/*.xml"}), "gzip", 0);
  ASSERT_TRUE(rc);
  Dispatch d{.Collectors = {rc->get()}};
  ASSERT_FALSE(walk(d));
  EXPECT_THAT((*rc)->Names(),
              ElementsAre("reports/a.xml", "reports/b.xml", "reports/caf\xc3\xa9.xml"));
  auto out = (*rc)->Finish();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Files, 3);
  EXPECT_THAT(out->Path, ::testing::StartsWith(work() + "/brelmoth-report-"));
  const std::string bytes = ReadFile(out->Path);
  EXPECT_EQ(out->Sha256, rt::Sha256Hex(bytes));
  EXPECT_EQ(out->Size, static_cast<int64_t>(bytes.size()));
  // The gzip header stores names in ISO 8859-1, so the two UTF-8 bytes C3 A9 become the single
  // byte E9 there, while Names keeps the original spelling.
  auto members = readGzipMembers(bytes);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "reports/a.xml");
  EXPECT_EQ(members[0].content, std::string(50000, 'a'));
  EXPECT_EQ(members[1].name, "reports/b.xml");
  EXPECT_EQ(members[1].time, 1700000000u);
  EXPECT_EQ(members[1].content, "<b/>");
  EXPECT_EQ(members[2].name, "reports/caf\xe9.xml");  // ISO 8859-1 in the header
  // The system's gzip reads the concatenated members as one stream.
  ASSERT_EQ(std::system(("gzip -t < '" + out->Path + "'").c_str()), 0);
}

TEST_F(CollectorTest, GzipReportRefusesNamesBeyondLatin1) {
  auto rc = NewReportCollector(work(), Selector(), "gzip", 0);
  ASSERT_TRUE(rc);
  // The euro sign has no ISO 8859-1 code. Unlike a bad entry in a zip, this error sticks: Err is
  // set and Finish fails.
  auto w = (*rc)->Add(file("\xe2\x82\xac.xml"));  // U+20AC
  ASSERT_FALSE(w);
  EXPECT_TRUE((*rc)->Err());
  EXPECT_FALSE((*rc)->Finish());
  EXPECT_THAT(workFiles(), IsEmpty());
}

TEST_F(CollectorTest, RawReportTakesExactlyOneFile) {
  WriteFile(root() + "/out/one.json", "{\"a\":1}");
  auto one = NewReportCollector(work(), mustSelect({"out/*.json"}), "raw", 0);
  Dispatch d{.Collectors = {one->get()}};
  ASSERT_FALSE(walk(d));
  auto out = (*one)->Finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadFile(out->Path), "{\"a\":1}");
  EXPECT_EQ(out->Files, 1);

  WriteFile(root() + "/out/two.json", "2");
  auto two = NewReportCollector(work(), mustSelect({"out/*.json"}), "raw", 0);
  Dispatch d2{.Collectors = {two->get()}};
  // The second match does not stop the walk; the failure appears in Finish, which names the first
  // match in walk order. That Finish also uses up the collector, so another call gets a different
  // error.
  ASSERT_FALSE(walk(d2));
  auto failed = (*two)->Finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "only one file can be sent as a raw report, matched out/one.json and more");
  EXPECT_EQ((*two)->Finish().error().Message(), "report already finished");

  // An unknown format is refused at creation, before there is a collector to finish.
  auto bad = NewReportCollector(work(), Selector(), "tar", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported report format \"tar\"");
}

// An opener that counts how often content is opened and read.
struct CountingOpens {
  int opens = 0;
  // The returned opener keeps a copy of open but only a pointer to this counter, which must
  // therefore outlive the walk.
  OpenFunc wrap(const OpenFunc& open) {
    return [this, open]() {
      ++opens;
      return open();
    };
  }
};

TEST_F(CollectorTest, DispatchReadsEachFileOnceForAllCollectors) {
  WriteFile(root() + "/shared/f", rt::RandomBytes(300000).value());
  auto z1 = NewZipCollector(work(), mustSelect({"shared"}), 0);
  auto z2 = NewZipCollector(work(), mustSelect({"**/f"}), 0);
  auto r = NewReportCollector(work(), mustSelect({"shared/f"}), "raw", 0);
  Dispatch d{.Collectors = {z1->get(), z2->get(), r->get()}};
  CountingOpens counter;
  // Entries without content carry an empty opener. It must be passed on empty, since a wrapped one
  // would look callable and then call nothing.
  ASSERT_FALSE(WalkDir(
      root(), [&](std::string_view n) { return d.MayDescend(n); },
      [&](const Entry& e, const OpenFunc& o) { return d.Visit(e, o ? counter.wrap(o) : o); }));
  EXPECT_EQ(counter.opens, 1);
  // Random content makes a lost or misplaced chunk visible, so equality with the source shows that
  // the single read reached all three collectors whole.
  std::map<std::string, std::string> c1, c2;
  readZip((*z1)->Finish()->Path, &c1);
  readZip((*z2)->Finish()->Path, &c2);
  EXPECT_EQ(c1["shared/f"], ReadFile(root() + "/shared/f"));
  EXPECT_EQ(c1["shared/f"], c2["shared/f"]);
  EXPECT_EQ(ReadFile((*r)->Finish()->Path), c1["shared/f"]);
}

TEST_F(CollectorTest, DispatchLeavesOutFilesItCannotOpen) {
  WriteFile(root() + "/d/ok", "ok");
  auto zc = NewZipCollector(work(), mustSelect({"d"}), 0);
  auto rc = NewReportCollector(work(), mustSelect({"d/*"}), "gzip", 0);
  Dispatch d{.Collectors = {zc->get(), rc->get()}};
  d.Warn = [this](const std::string& w) { warnings_.push_back(w); };
  rt::Error denied("open d/locked: permission denied");
  OpenFunc failing = [&]() -> rt::Result<std::unique_ptr<Reader>> { return rt::Fail(denied); };
  // The walk further down visits "d" again; the zip collector writes one header for both, which is
  // why the order holds "d" once.
  ASSERT_FALSE(d.Visit(dir("d"), OpenFunc()));
  // "d/locked" exists only as this entry, so the failed open does not depend on file permissions,
  // which root would bypass. Visit warns, returns no error and leaves the file out of both
  // collectors.
  ASSERT_FALSE(d.Visit(file("d/locked"), failing));
  ASSERT_FALSE(walk(d));
  EXPECT_THAT(warnings_, ElementsAre("d/locked: open d/locked: permission denied"));
  std::vector<std::string> order;
  readZip((*zc)->Finish()->Path, nullptr, &order);
  EXPECT_THAT(order, ElementsAre("d", "d/ok"));
  EXPECT_THAT((*rc)->Names(), ElementsAre("d/ok"));
}

TEST_F(CollectorTest, DispatchStopsTheWalkWhenAReadFails) {
  // Opens without trouble and fails on the first Read. Where a failed open costs one entry and a
  // warning, this error comes back from Visit unchanged.
  class FailingReader : public Reader {
   public:
    rt::Result<size_t> Read(std::span<char>) override { return rt::Fail(rt::Error("disk gone")); }
  };
  auto zc = NewZipCollector(work(), mustSelect({"f"}), 0);
  Dispatch d{.Collectors = {zc->get()}};
  rt::Error err = d.Visit(file("f"), []() -> rt::Result<std::unique_ptr<Reader>> {
    return std::make_unique<FailingReader>();
  });
  EXPECT_EQ(err.Message(), "disk gone");
}

TEST_F(CollectorTest, DispatchSkipsWalkForLinksToLinksOfOpenNoFollow) {
  // A file swapped for a link between the listing and the open is left out with a warning.
  WriteFile(root() + "/f", "x");
  auto zc = NewZipCollector(work(), mustSelect({"f"}), 0);
  Dispatch d{.Collectors = {zc->get()}};
  d.Warn = [this](const std::string& w) { warnings_.push_back(w); };
  const std::string path = root() + "/f";
  // The swap happens after the entry was listed as a regular file and before Visit opens it. The
  // opener refuses to follow the link, so the target's content cannot enter the archive under the
  // name "f".
  ASSERT_FALSE(WalkDir(root(), nullptr, [&](const Entry& e, const OpenFunc& o) {
    std::filesystem::remove(path);
    EXPECT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
    return d.Visit(e, o);
  }));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "f: open " + path + ": is a symlink or junction");
  EXPECT_TRUE(rt::Is((*zc)->Finish().error(), ErrNoMatchingFiles));
}

TEST(ArtifactFilenameTest, Cases) {
  struct Case {
    std::string name, type, format, first, want;
  };
  // In " .my\tbuild. " the tab becomes "_" and the dots and blanks at the ends go, giving
  // "my_build". The cut to 200 bytes comes before ".zip" is added, so a full name may have 204.
  // For raw reports a trailing "/" is ignored, and "\\" does not split the path but is replaced:
  // "a\\b" gives "a_b".
  const Case cases[] = {
      {"", "archive", "zip", "", "artifacts.zip"},
      {"a/b", "archive", "zip", "", "a_b.zip"},
      {" .my\tbuild. ", "archive", "zip", "", "my_build.zip"},
      {"...", "archive", "zip", "", "artifacts.zip"},
      {std::string(300, 'n'), "archive", "zip", "", std::string(200, 'n') + ".zip"},
      {"x", "junit", "gzip", "", "junit.gz"},
      {"x", "dotenv", "raw", "reports/out.json", "out.json"},
      {"x", "dotenv", "raw", "reports/dir/", "dir"},
      {"x", "dotenv", "raw", "", "dotenv"},
      {"x", "dotenv", "raw", "a\\b", "a_b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArtifactFilename(c.name, c.type, c.format, c.first), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brelmoth::archive
