// ReadZip, DirSink and WalkDir on real files in temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "internal/archive/dir_sink.h"
#include "internal/archive/host_fs.h"
#include "internal/archive/test_util.h"
#include "internal/archive/test_zip_writer.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_central.h"
#include "internal/archive/zip_reader.h"
#include "internal/testing/fs_faults/fs_faults.h"

namespace brelmoth::archive {
namespace {

using testing::BuildZip;
using ::testing::ElementsAre;
using testing::FixtureDir;
using testing::FixtureFile;
using testing::FixtureLink;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Visited {
  Entry entry;
  bool hasOpener = false;
  std::string content;
};

class ExtractTest : public ::testing::Test {
 protected:
  std::string writeZip(const std::vector<testing::ZipFixtureEntry>& entries) {
    std::string path = tmp_ / "in.zip";
    WriteFile(path, BuildZip(entries));
    return path;
  }

  // Extracts into the folder "out" and returns the error.
  rt::Error extract(const std::string& zip) {
    std::filesystem::create_directories(out());
    DirSink sink(
        out(), [this](const std::string& w) { warnings_.push_back(w); }, scope_);
    return ReadZip(scope_, zip, sink.Warn,
                   [&](const Entry& e, const OpenFunc& o) { return sink.Put(e, o); });
  }

  std::string out() const { return tmp_ / "out"; }

  std::vector<Visited> readAll(const std::string& zip, rt::Error* err = nullptr) {
    std::vector<Visited> got;
    rt::Error e = ReadZip(
        scope_, zip, [this](const std::string& w) { warnings_.push_back(w); },
        [&](const Entry& entry, const OpenFunc& open) -> rt::Error {
          Visited v{entry, bool(open), {}};
          if (open) {
            auto r = open();
            if (!r) return r.error();
            if (rt::Error re = ReadAll(**r, v.content)) return re;
          }
          got.push_back(std::move(v));
          return {};
        });
    if (err)
      *err = e;
    else
      EXPECT_FALSE(e) << e.Message();
    return got;
  }

  TempDir tmp_;
  std::vector<std::string> warnings_;
  rt::Scope scope_ = rt::Scope().Child();
};

TEST_F(ExtractTest, ReadZipVisitsInCentralDirectoryOrderWithDerivedModes) {
  auto dosFile = FixtureFile("dos/ro.txt", "r");
  dosFile.creator = 0;
  dosFile.externalAttrs = 0x01;  // read-only
  auto dosDir = FixtureDir("dos2");
  dosDir.creator = 11;
  dosDir.externalAttrs = 0x10;
  auto slashDir = FixtureFile("plain/", "");
  slashDir.externalAttrs = 0;
  auto deflated = FixtureFile("z/big.txt", std::string(10000, 'x'), 0755);
  deflated.deflate = true;
  deflated.dosDate = ((2021 - 1980) << 9) | (3 << 5) | 4;  // 2021-03-04
  deflated.dosTime = (5 << 11) | (6 << 5) | 4;             // 05:06:08
  std::string zip = writeZip({FixtureFile("b.txt", "bee"), FixtureDir("a/", 0500), deflated,
                              FixtureLink("l", "b.txt"), dosFile, dosDir, slashDir});
  auto got = readAll(zip);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].entry.Name, "b.txt");
  EXPECT_EQ(got[0].entry.Mode, 0644u);
  EXPECT_EQ(got[0].content, "bee");
  EXPECT_EQ(got[1].entry.Name, "a");
  EXPECT_EQ(got[1].entry.Mode, kModeDir | 0700);
  EXPECT_FALSE(got[1].hasOpener);
  EXPECT_EQ(got[2].entry.Mode, 0755u);
  EXPECT_EQ(got[2].entry.Size, 10000);
  EXPECT_EQ(got[2].content, std::string(10000, 'x'));
  EXPECT_EQ(got[2].entry.ModTime, Time(std::chrono::seconds(1614834368)));
  EXPECT_EQ(got[3].entry.Mode, kModeSymlink | 0777);
  EXPECT_EQ(got[3].entry.LinkTarget, "b.txt");
  EXPECT_FALSE(got[3].hasOpener);
  EXPECT_EQ(got[4].entry.Mode, 0444u);
  EXPECT_EQ(got[5].entry.Mode, kModeDir | 0777);
  EXPECT_EQ(got[6].entry.Name, "plain");
  EXPECT_EQ(got[6].entry.Mode, kModeDir | 0700);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ExtractTest, ReadZipWarnsAboutBadNamesAndTypes) {
  auto fifo = FixtureFile("p", "");
  fifo.externalAttrs = 0010644u << 16;
  auto sock = FixtureFile("s", "");
  sock.externalAttrs = 0140644u << 16;
  std::string zip = writeZip(
      {FixtureFile("../evil", "x"), FixtureFile("/abs", "x"), fifo, sock, FixtureFile("ok", "y")});
  auto got = readAll(zip);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entry.Name, "ok");
  EXPECT_THAT(warnings_,
              ElementsAre("skipping archive entry \"../evil\": path escapes the project directory",
                          "skipping archive entry \"/abs\": path escapes the project directory",
                          "skipping archive entry \"p\": unsupported file type",
                          "skipping archive entry \"s\": unsupported file type"));
  // Without a warn function the same archive reads quietly.
  int visits = 0;
  EXPECT_FALSE(ReadZip(scope_, zip, nullptr, [&](const Entry&, const OpenFunc&) {
    ++visits;
    return rt::Error();
  }));
  EXPECT_EQ(visits, 1);
}

TEST_F(ExtractTest, ReadZipRefusesStoredNamesHoldingANulByte) {
  // The zip library would hand the name over with a blank in place of the NUL.
  std::string zip = writeZip({FixtureFile(std::string("a\0b", 3), "x"), FixtureFile("ok", "y")});
  ASSERT_FALSE(extract(zip));
  EXPECT_THAT(warnings_, ElementsAre("skipping archive entry \"a\\x00b\": path escapes the "
                                     "project directory"));
  EXPECT_FALSE(std::filesystem::exists(out() + "/a b"));
  EXPECT_EQ(ReadFile(out() + "/ok"), "y");
}

TEST_F(ExtractTest, ReadZipReadsMsDosAttributesFromEveryCreatorButUnix) {
  struct Case {
    uint8_t creator;
    uint32_t attrs;
    FileMode want;
  };
  const Case cases[] = {
      {0, 0x10, kModeDir | 0777},   // MS-DOS
      {10, 0x10, kModeDir | 0777},  // NTFS
      {14, 0x10, kModeDir | 0777},  // VFAT
      {11, 0x10, kModeDir | 0777},
      {10, 0x01, 0444},           // read-only file
      {10, 0x20, 0666},           // archive bit only
      {3, 0100640u << 16, 0640},  // Unix
      {19, 0040755u << 16, kModeDir | 0755},
  };
  for (const Case& c : cases) {
    auto entry = FixtureFile("e", "");
    entry.creator = c.creator;
    entry.externalAttrs = c.attrs;
    auto got = readAll(writeZip({entry}));
    ASSERT_EQ(got.size(), 1u);
    FileMode want = c.want;
    if (want & kModeDir) want |= 0700;
    EXPECT_EQ(got[0].entry.Mode, want) << "creator " << int(c.creator) << " attrs " << c.attrs;
  }
  // Extracted, an NTFS directory without a trailing "/" is a directory, not an empty file.
  auto dir = FixtureFile("d", "");
  dir.creator = 10;
  dir.externalAttrs = 0x10;
  ASSERT_FALSE(extract(writeZip({dir, FixtureFile("d/f", "in")})));
  EXPECT_EQ(ReadFile(out() + "/d/f"), "in");
}

TEST_F(ExtractTest, AnEndedScopeStopsTheExtractionAtOnce) {
  std::string zip = writeZip({FixtureFile("a", std::string(300000, 'a')), FixtureFile("b", "b")});
  std::filesystem::create_directories(out());
  DirSink sink(out(), nullptr, scope_);
  std::vector<std::string> visited;
  // Ends the scope once the first entry's content is open: the copy stops at its next read,
  // and no further entry is visited.
  rt::Error err = ReadZip(scope_, zip, nullptr, [&](const Entry& e, const OpenFunc& open) {
    visited.push_back(e.Name);
    return sink.Put(e, [&]() {
      auto r = open();
      scope_.Cancel();
      return r;
    });
  });
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
  EXPECT_THAT(visited, ElementsAre("a"));
  EXPECT_LT(std::filesystem::file_size(out() + "/a"), 300000u);
  EXPECT_FALSE(std::filesystem::exists(out() + "/b"));

  // The content reader stops by itself, whatever copies it.
  const rt::Scope other = rt::Scope().Child();
  err = ReadZip(other, zip, nullptr, [&](const Entry&, const OpenFunc& open) -> rt::Error {
    auto r = open();
    if (!r) return r.error();
    other.Cancel();
    char buf[16];
    auto n = (*r)->Read(buf);
    return n ? rt::Error("read after the end") : n.error();
  });
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ExtractTest, DirSinkHoldsABoundedNumberOfDirectoriesOpen) {
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  std::string zip = writeZip({FixtureFile(deep + "f", "deep"), FixtureFile("d/d/x", "up"),
                              FixtureFile(deep + "g", "again"), FixtureFile("top", "t")});
  std::filesystem::create_directories(out());
  DirSink sink(
      out(), [this](const std::string& w) { warnings_.push_back(w); }, scope_);
  const int before = openDescriptors();
  int most = 0;
  rt::Error err = ReadZip(scope_, zip, sink.Warn, [&](const Entry& e, const OpenFunc& open) {
    rt::Error put = sink.Put(e, open);
    most = std::max(most, openDescriptors() - before);
    return put;
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(warnings_, ElementsAre());
  // The sink's directories, the root and the archive itself.
  EXPECT_LE(most, static_cast<int>(DirSink::kMaxOpenDirs) + 2);
  EXPECT_EQ(ReadFile(out() + "/" + deep + "f"), "deep");
  EXPECT_EQ(ReadFile(out() + "/" + deep + "g"), "again");
  EXPECT_EQ(ReadFile(out() + "/d/d/x"), "up");
  EXPECT_EQ(ReadFile(out() + "/top"), "t");
}

TEST_F(ExtractTest, ReadZipCutsLinkTargetsAt4096Bytes) {
  auto got = readAll(writeZip({FixtureLink("l", std::string(5000, 'a'))}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entry.LinkTarget, std::string(4096, 'a'));
}

TEST_F(ExtractTest, ReadZipFailsAnEntryLargerThanDeclared) {
  for (bool deflate : {false, true}) {
    auto liar = FixtureFile("f", std::string(100, 'q'));
    liar.deflate = deflate;
    liar.declaredSize = 10;
    rt::Error err;
    readAll(writeZip({liar}), &err);
    EXPECT_TRUE(rt::Is(err, ErrEntryLargerThanDeclared)) << err.Message();

    err = extract(writeZip({liar}));
    EXPECT_EQ(err.Message(), "f: archive entry larger than declared");
    EXPECT_TRUE(rt::Is(err, ErrEntryLargerThanDeclared));
  }
  // Exactly the declared size is fine.
  auto exact = FixtureFile("g", std::string(10, 'q'));
  exact.deflate = true;
  EXPECT_EQ(readAll(writeZip({exact}))[0].content, std::string(10, 'q'));
}

TEST_F(ExtractTest, ReadZipOpenFailureAndVisitError) {
  // The project's own lower-case texts, never the zip library's.
  rt::Error err = ReadZip(scope_, tmp_ / "missing.zip", nullptr, nullptr);
  EXPECT_EQ(err.Message(), "open archive: open " + std::string(tmp_ / "missing.zip") +
                               ": no such file or directory");
  EXPECT_TRUE(rt::Is(err, rt::ErrNotExist));
  WriteFile(tmp_ / "junk.zip", "not a zip at all");
  err = ReadZip(scope_, tmp_ / "junk.zip", nullptr, nullptr);
  EXPECT_EQ(err.Message(), "open archive: zip: not a valid zip file");
  EXPECT_TRUE(rt::Is(err, ErrNotValidZip));
  // A central directory that claims more than it holds.
  std::string cut = BuildZip({FixtureFile("a", "1"), FixtureFile("b", "2")});
  cut[cut.size() - 14] = 3;  // the entry counts of the end record
  cut[cut.size() - 12] = 3;
  WriteFile(tmp_ / "cut.zip", cut);
  EXPECT_EQ(ReadZip(scope_, tmp_ / "cut.zip", nullptr, nullptr).Message(),
            "open archive: zip: not a valid zip file");

  rt::Error stop("stop");
  int visits = 0;
  err = ReadZip(scope_, writeZip({FixtureFile("a", "1"), FixtureFile("b", "2")}), nullptr,
                [&](const Entry&, const OpenFunc&) {
                  ++visits;
                  return stop;
                });
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(visits, 1);
}

TEST_F(ExtractTest, DirSinkWritesFilesDirectoriesAndLinks) {
  auto file = FixtureFile("d/sub/f.txt", "hello", 0750);
  file.dosDate = ((2020 - 1980) << 9) | (1 << 5) | 2;
  ASSERT_FALSE(extract(writeZip(
      {FixtureDir("ro/", 0500), file, FixtureLink("d/l", "sub/f.txt"), FixtureFile("top", "t")})));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(ReadFile(out() + "/d/sub/f.txt"), "hello");
  EXPECT_EQ(testing::LstatMode(out() + "/d/sub/f.txt") & 0777, 0750u);
  EXPECT_EQ(testing::LstatMode(out() + "/ro") & 0777, 0700u);
  EXPECT_TRUE(S_ISLNK(testing::LstatMode(out() + "/d/l")));
  EXPECT_EQ(testing::ReadLinkText(out() + "/d/l"), "sub/f.txt");
  EXPECT_EQ(ReadFile(out() + "/d/l"), "hello");
  struct stat st;
  ASSERT_EQ(::stat((out() + "/d/sub/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577923200);  // 2020-01-02 00:00:00 UTC
}

TEST_F(ExtractTest, DirSinkReplacesFilesAndKeepsDirectories) {
  WriteFile(out() + "/f", "old content that is long");
  WriteFile(out() + "/dir/keep", "k");
  WriteFile(out() + "/blocker", "x");  // a file where a directory is wanted
  WriteFile(out() + "/blocked", "x");
  ASSERT_FALSE(extract(writeZip({FixtureFile("f", "new"), FixtureFile("dir", "file over dir"),
                                 FixtureFile("blocker/inner", "i"), FixtureDir("blocked/")})));
  EXPECT_EQ(ReadFile(out() + "/f"), "new");
  EXPECT_EQ(ReadFile(out() + "/dir/keep"), "k");
  EXPECT_EQ(ReadFile(out() + "/blocker/inner"), "i");
  EXPECT_TRUE(S_ISDIR(testing::LstatMode(out() + "/blocked")));
  EXPECT_THAT(warnings_, ElementsAre("skipping \"dir\": a directory exists at this path"));
}

TEST_F(ExtractTest, DirSinkWarnsWhenALinkCannotBeMade) {
  std::filesystem::create_directories(out() + "/dir");
  // A target of 4096 bytes is longer than the system takes for a link.
  ASSERT_FALSE(
      extract(writeZip({FixtureLink("dir", "x"), FixtureLink("long", std::string(5000, 'a'))})));
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "skipping symlink \"dir\": a directory exists at this path");
  EXPECT_EQ(warnings_[1], "skipping symlink \"long\": symlink " + out() +
                              "/long: file name too long (creating symlinks needs Developer Mode "
                              "or the \"Create symbolic links\" right)");
  EXPECT_TRUE(S_ISDIR(testing::LstatMode(out() + "/dir")));
}

TEST_F(ExtractTest, DuplicateNamesExtractInArchiveOrder) {
  ASSERT_FALSE(extract(writeZip({FixtureFile("f", "first"), FixtureFile("./f", "second")})));
  EXPECT_EQ(ReadFile(out() + "/f"), "second");
}

TEST_F(ExtractTest, DirSinkRefusesParentLinksAndLinksThroughLinks) {
  ASSERT_FALSE(extract(writeZip({FixtureLink("d/l", "x"), FixtureFile("d/l/f", "escape?"),
                                 FixtureLink("d/m", "l/y"), FixtureLink("up", "../outside"),
                                 FixtureLink("abs", "/etc/passwd"), FixtureLink("c", "C:/x")})));
  EXPECT_THAT(
      warnings_,
      ElementsAre(
          "skipping \"d/l/f\": a parent directory is a symlink",
          "skipping symlink \"d/m\": target \"l/y\" points outside the project directory or "
          "through another symlink",
          "skipping symlink \"up\": target \"../outside\" points outside the project directory or "
          "through another symlink",
          "skipping symlink \"abs\": target \"/etc/passwd\" points outside the project directory "
          "or through another symlink",
          "skipping symlink \"c\": target \"C:/x\" points outside the project directory or "
          "through another symlink"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x/f"));
  EXPECT_EQ(testing::LstatMode(out() + "/d/m"), 0u);
}

TEST_F(ExtractTest, DirSinkRefusesALinkThatWouldRedirectAnEarlierOne) {
  ASSERT_FALSE(extract(writeZip({FixtureLink("a", "b/../c"), FixtureLink("b", ".")})));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("skipping symlink \"b\""));
  EXPECT_EQ(testing::LstatMode(out() + "/b"), 0u);
}

TEST_F(ExtractTest, DirSinkRefusesALinkOntoALinkAlreadyOnDisk) {
  std::filesystem::create_directories(out());
  ASSERT_EQ(::symlink("/", (out() + "/host").c_str()), 0);
  ASSERT_FALSE(extract(writeZip({FixtureLink("a", "host/etc"), FixtureFile("host/etc/x", "x")})));
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("skipping symlink \"a\""),
                                     "skipping \"host/etc/x\": a parent directory is a symlink"));
}

TEST_F(ExtractTest, DirSinkPutWarnsAboutBadNames) {
  std::filesystem::create_directories(out());
  DirSink sink(
      out(), [this](const std::string& w) { warnings_.push_back(w); }, scope_);
  EXPECT_FALSE(sink.Put(Entry{.Name = "../x"}, OpenFunc()));
  Entry pipe{.Name = "p", .Mode = kModeNamedPipe | 0644};
  EXPECT_FALSE(sink.Put(pipe, OpenFunc()));
  EXPECT_THAT(warnings_, ElementsAre("skipping \"../x\": path escapes the project directory"));
  EXPECT_EQ(testing::LstatMode(out() + "/p"), 0u);
}

TEST_F(ExtractTest, DirSinkReturnsCreationAndOpenErrors) {
  DirSink missing(tmp_ / "no/such", nullptr, scope_);
  EXPECT_TRUE(rt::Is(missing.Put(Entry{.Name = "f"}, OpenFunc()), rt::ErrNotExist));

  std::filesystem::create_directories(out());
  DirSink sink(out(), nullptr, scope_);
  rt::Error boom("boom");
  rt::Error err = sink.Put(Entry{.Name = "f"},
                           [&]() -> rt::Result<std::unique_ptr<Reader>> { return rt::Fail(boom); });
  EXPECT_TRUE(err.SameAs(boom));
}

TEST_F(ExtractTest, WalkDirVisitsDepthFirstInLexicalOrder) {
  WriteFile(tmp_ / "b/z.txt", "z");
  WriteFile(tmp_ / "b/a.txt", "a");
  WriteFile(tmp_ / "a", "top");
  WriteFile(tmp_ / "skip/deep/x", "x");
  WriteFile(tmp_ / "B", "upper");
  ASSERT_EQ(::symlink("b/a.txt", (tmp_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (tmp_ / "b/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0644), 0);

  std::vector<std::string> names;
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> targets;
  ASSERT_FALSE(WalkDir(
      tmp_.path(), [](std::string_view d) { return d != "skip"; },
      [&](const Entry& e, const OpenFunc& open) -> rt::Error {
        names.push_back(e.Name);
        if (e.IsSymlink()) targets[e.Name] = e.LinkTarget;
        if (e.IsRegular()) {
          EXPECT_TRUE(open);
          auto r = open();
          EXPECT_TRUE(r);
          EXPECT_FALSE(ReadAll(**r, contents[e.Name]));
        } else {
          EXPECT_FALSE(open);
        }
        return {};
      }));
  EXPECT_THAT(names,
              ElementsAre("B", "a", "b", "b/a.txt", "b/dangling", "b/z.txt", "link", "skip"));
  EXPECT_EQ(contents["b/z.txt"], "z");
  EXPECT_EQ(targets["link"], "b/a.txt");
  EXPECT_EQ(targets["b/dangling"], "/nowhere");
}

TEST_F(ExtractTest, WalkDirErrors) {
  EXPECT_TRUE(rt::Is(WalkDir(tmp_ / "missing", nullptr, nullptr), rt::ErrNotExist));
  WriteFile(tmp_ / "a", "1");
  WriteFile(tmp_ / "b", "2");
  rt::Error stop("stop");
  int visits = 0;
  rt::Error err = WalkDir(tmp_.path(), nullptr, [&](const Entry&, const OpenFunc&) {
    ++visits;
    return stop;
  });
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(visits, 1);
}

// What a walk cannot read below its root (a folder it cannot list, an item whose attributes it
// cannot read, a link whose target it cannot read): a whole copy fails on it with the path
// error; a project walk leaves it out and goes on (a folder is still visited).
TEST_F(ExtractTest, WalkDirFailsOrSkipsWhatItCannotRead) {
  using ::brelmoth::testing::UnreadableItem;
  for (UnreadableItem::Kind kind : UnreadableItem::kKinds) {
    TempDir dir;
    WriteFile(dir / "a", "a");
    WriteFile(dir / "z", "z");
    UnreadableItem item(dir.path(), kind);
    SCOPED_TRACE(item.Name());
    std::vector<std::string> failing, skipping;
    auto record = [](std::vector<std::string>& names) {
      return [&names](const Entry& e, const OpenFunc&) {
        names.push_back(e.Name);
        return rt::Error();
      };
    };
    {
      ::brelmoth::testing::ModeBitsBind modes;
      rt::Error err = WalkDir(dir.path(), nullptr, record(failing), Unreadable::kFail);
      EXPECT_EQ(err.Message(), item.WalkError());
      err = WalkDir(dir.path(), nullptr, record(skipping), Unreadable::kSkip);
      EXPECT_FALSE(err) << err.Message();
    }
    // A folder is visited and not entered; a link is left out.
    std::vector<std::string> want = {"a"};
    if (kind != UnreadableItem::kLink) want.push_back(item.Name());
    EXPECT_EQ(failing, want);
    want.push_back("z");
    EXPECT_EQ(skipping, want);
  }
}

TEST_F(ExtractTest, OpenNoFollowRefusesLinks) {
  WriteFile(tmp_ / "f", "data");
  ASSERT_EQ(::symlink("f", (tmp_ / "l").c_str()), 0);
  auto fd = openNoFollow(tmp_ / "f");
  ASSERT_TRUE(fd);
  auto link = openNoFollow(tmp_ / "l");
  ASSERT_FALSE(link);
  EXPECT_TRUE(rt::Is(link.error(), ErrSymlinkOrJunction));
  EXPECT_EQ(link.error().Message(), "open " + (tmp_ / "l") + ": is a symlink or junction");
  EXPECT_TRUE(rt::Is(openNoFollow(tmp_ / "none").error(), rt::ErrNotExist));
}

}  // namespace
}  // namespace brelmoth::archive
