#include "zipwriter/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include "core/fs.h"
#include "core/path.h"
#include "fileops/tree_fixture.h"

namespace orlank::zipwriter {
namespace {

using orlank::testing::TempTree;

// One entry as a standard reader (minizip) sees it.
struct ReadEntry {
  std::string name;
  unsigned long flag = 0, method = 0, dosDate = 0, versionNeeded = 0;
  unsigned long centralExtra = 0;
  int localExtra = 0;
  uint64_t compressed = 0;
  std::string content;
};

std::vector<ReadEntry> readZip(const std::string& path, bool withContent = true) {
  std::vector<ReadEntry> out;
  unzFile uf = unzOpen64(path.c_str());
  EXPECT_NE(uf, nullptr) << path;
  if (uf == nullptr) return out;
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    char name[4096];
    EXPECT_EQ(unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    ReadEntry e;
    e.name.assign(name, info.size_filename);
    e.flag = info.flag;
    e.method = info.compression_method;
    e.dosDate = info.dosDate;
    e.versionNeeded = info.version_needed;
    e.centralExtra = info.size_file_extra;
    e.compressed = info.compressed_size;
    if (withContent) {
      EXPECT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
      e.localExtra = unzGetLocalExtrafield(uf, nullptr, 0);
      std::vector<char> buf(1 << 16);
      for (int n; (n = unzReadCurrentFile(uf, buf.data(), buf.size())) > 0;) e.content.append(buf.data(), n);
      EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK) << e.name << ": CRC mismatch";
    }
    out.push_back(std::move(e));
  }
  unzClose(uf);
  return out;
}

// Info-ZIP's own check of every entry (CRC, sizes, headers).
bool unzipTest(const std::string& path) {
  std::string cmd = "unzip -tqq '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text with the repetition of real documents, so deflate has matches that
// reach back across block boundaries.
std::string text(size_t n, uint64_t seed) {
  static const char* words[] = {"invoice ", "client ", "amount ", "the ", "of ", "statement ", "tax ",
                                "2024 ",    "payment ", "due ",   "\n",   "account ", "balance ", "total "};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % std::size(words)];
  s.resize(n);
  return s;
}

void writeFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(core::MkdirAll(core::DirName(path), 0755).has_value());
  ASSERT_TRUE(core::WriteFile(path, content, 0644).has_value()) << path;
}

class WriterTest : public ::testing::Test {
 protected:
  TempTree tree;
  std::string zip = tree.path("part.zip");
  std::string src(const std::string& rel, const std::string& content) {
    std::string p = tree.path("src/" + rel);
    writeFile(p, content);
    return p;
  }
};

TEST_F(WriterTest, EntryFormat) {
  struct Case {
    std::string name;
    Method method;
    bool utf8Flag;
  } cases[] = {
      {"Client/a.txt", Method::Deflated, false},
      {"Client/Müller/Zeugnis ü.txt", Method::Deflated, true},
      {"Group/Client/scan.pdf", Method::Stored, false},
      {"Client/{braces} ~tilde\\back.txt", Method::Deflated, false},  // printable ASCII only
      {"Client/日本.docx", Method::Stored, true},
      {"Client/tab\there.txt", Method::Deflated, true},  // a control character is not printable
      {std::string("Client/latin1-\xe9.txt"), Method::Deflated, false},  // not UTF-8: no flag
  };
  auto w = Writer::Open(zip);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string p = src("f" + std::to_string(i), text(1000 + i, i));
    ASSERT_TRUE((*w)->AddFile(cases[i].name, p, cases[i].method).has_value());
  }
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_TRUE(unzipTest(zip));

  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.name, c.name);  // in the order added, bytes as given
    EXPECT_EQ((e.flag & 0x800) != 0, c.utf8Flag);
    EXPECT_EQ(e.flag & 0x8, 0u);  // sizes in the local header, no data descriptor
    EXPECT_EQ(e.method, static_cast<unsigned long>(c.method));
    EXPECT_EQ(e.dosDate, 0u);
    EXPECT_EQ(e.centralExtra, 0u);  // no time stamps or attributes
    EXPECT_EQ(e.localExtra, 0);
    EXPECT_EQ(e.versionNeeded, 20u);
    EXPECT_EQ(e.content, text(1000 + i, i));
  }

  // Info-ZIP agrees on the zero time ("1980 000" is how zipinfo shows it... or
  // rather the DOS epoch fields are all zero) and on the methods.
  std::string listing = tree.path("listing.txt");
  ASSERT_EQ(std::system(("zipinfo -v '" + zip + "' > '" + listing + "'").c_str()), 0);
  auto text_ = core::ReadFile(listing);
  ASSERT_TRUE(text_.has_value());
  EXPECT_NE(text_->find("compression method:                             none (stored)"), std::string::npos);
  EXPECT_NE(text_->find("compression method:                             deflated"), std::string::npos);
  EXPECT_EQ(text_->find("extended-timestamp"), std::string::npos);
}

TEST_F(WriterTest, RoundTripOfMixedContent) {
  std::string sparse(12 << 20, '\0');  // mostly zeros with islands of noise
  for (size_t at = 0; at < sparse.size(); at += 3 << 20) sparse.replace(at, 4096, randomBytes(4096, at));
  struct File {
    std::string name, content;
    Method method;
  } files[] = {
      {"Client/random.bin", randomBytes(700'000, 1), Method::Deflated},
      {"Client/notes.txt", text(3'000'000, 2), Method::Deflated},
      {"Client/empty.txt", "", Method::Deflated},
      {"Client/empty.jpg", "", Method::Stored},
      {"Client/photo.jpg", randomBytes(300'000, 3), Method::Stored},
      {"Client/disk.img", sparse, Method::Deflated},
  };
  auto w = Writer::Open(zip);
  ASSERT_TRUE(w.has_value());
  for (const auto& f : files) {
    uint64_t last = 0;
    int calls = 0;
    auto progress = [&](uint64_t n) {
      EXPECT_GE(n, last);
      last = n;
      ++calls;
    };
    ASSERT_TRUE((*w)->AddFile(f.name, src(f.name, f.content), f.method, progress).has_value()) << f.name;
    EXPECT_EQ(last, f.content.size()) << f.name;
    EXPECT_GE(calls, 1) << f.name;
  }
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_EQ((*w)->Entries(), std::size(files));
  EXPECT_TRUE(unzipTest(zip));
  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), std::size(files));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i].name);
    EXPECT_TRUE(entries[i].content == files[i].content) << files[i].name;
  }
  EXPECT_LT(entries[5].compressed, sparse.size() / 50);  // the zeros really were deflated
  EXPECT_EQ(entries[4].compressed, files[4].content.size());
}

// Parallel blocks: every size around the block boundary decompresses to the
// same bytes, with a pool of several threads and a small window so the writer
// waits for blocks, and the ratio stays that of one zlib stream.
TEST_F(WriterTest, BlocksAroundBoundaries) {
  constexpr size_t B = kMinBlockSize;
  const size_t sizes[] = {0, 1, B - 1, B, B + 1, 2 * B, 5 * B + 7, 40 * B + 3};
  auto pool = std::make_shared<DeflatePool>(3);
  for (Method method : {Method::Deflated, Method::Stored}) {
    WriterOptions opts;
    opts.blockSize = B;
    opts.blocksInFlight = 3;
    opts.pool = pool;
    auto w = Writer::Open(zip, opts);
    ASSERT_TRUE(w.has_value());
    std::vector<std::string> contents;
    for (size_t n : sizes) {
      // Half text (matches across blocks), half noise.
      contents.push_back(n % 2 == 0 ? text(n, n) : randomBytes(n, n));
      std::string name = "Client/size-" + std::to_string(n);
      ASSERT_TRUE((*w)->AddFile(name, src(name, contents.back()), method).has_value());
    }
    ASSERT_TRUE((*w)->Close().has_value());
    EXPECT_TRUE(unzipTest(zip));
    auto entries = readZip(zip);
    ASSERT_EQ(entries.size(), std::size(sizes));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(entries[i].content == contents[i]) << "size " << sizes[i];
    }
  }

  // Against one zlib stream at level 6 over the same text: the dictionary
  // priming keeps the blocks within a percent of it.
  std::string big = text(4 << 20, 9);
  WriterOptions opts;
  opts.blockSize = B;
  opts.pool = pool;
  auto w = Writer::Open(zip, opts);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->AddFile("big.txt", src("big.txt", big), Method::Deflated).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].content == big);
  uLongf single = compressBound(big.size());
  std::string buf(single, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(buf.data()), &single, reinterpret_cast<const Bytef*>(big.data()),
                      big.size(), 6),
            Z_OK);
  EXPECT_LE(static_cast<double>(entries[0].compressed), 1.01 * static_cast<double>(single))
      << "parallel " << entries[0].compressed << " single " << single;
}

// A file that cannot be opened is reported before its entry exists: the
// archive goes on with the next file and holds only the files that were read.
TEST_F(WriterTest, SkipsFilesThatCannotBeOpened) {
  std::string good = src("Client/good.txt", "fine");
  std::string locked = src("Client/locked.txt", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  tree.symlink(good, "src/Client/link.txt");
  std::string fifo = tree.path("src/Client/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path, reason;
  } cases[] = {
      {tree.path("src/Client/gone.txt"), "file not found"},
      {locked, "permission denied"},
      {tree.path("src/Client/link.txt"),
       "open " + tree.path("src/Client/link.txt") + ": too many levels of symbolic links"},
      {fifo, "open " + fifo + ": not a regular file"},
      {tree.path("src/Client"), "open " + tree.path("src/Client") + ": not a regular file"},
  };

  orlank::testing::WithoutPermissionBypass([&] {
    auto w = Writer::Open(zip);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->AddFile("Client/first.txt", good, Method::Deflated).has_value());
    for (const auto& c : cases) {
      auto st = (*w)->AddFile("Client/skipped", c.path, Method::Deflated);
      ASSERT_FALSE(st.has_value()) << c.path;
      const SkipFile* skip = st.error().As<SkipFile>();
      ASSERT_NE(skip, nullptr) << st.error().Message();
      EXPECT_EQ(skip->path, c.path);
      EXPECT_EQ(skip->reason, c.reason);
      EXPECT_EQ(st.error().Message(), c.reason);
      EXPECT_EQ((*w)->Entries(), 1u);
    }
    ASSERT_TRUE((*w)->AddFile("Client/last.txt", good, Method::Stored).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
  });
  EXPECT_TRUE(unzipTest(zip));
  auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Client/first.txt");
  EXPECT_EQ(entries[1].name, "Client/last.txt");
  EXPECT_EQ(entries[1].content, "fine");
}

// A source that changes while it is read is taken out again: the archive
// holds the entries before and after it, and the file packed once more as it
// now is. With a directory of one byte in memory every record is spilled, so
// the record taken back lies in the spill file.
TEST_F(WriterTest, ASourceThatChangesWhileReadIsTakenOutAgain) {
  const std::string original = text(1 << 20, 7);
  struct Case {
    const char* name;
    size_t dirInMemory;
    Method method;
    std::function<void(const std::string& path)> change;
    std::string now;  // the content after the change
  };
  auto setMtime = [](const std::string& p) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  const std::string rewritten = text(1 << 20, 8);
  std::vector<Case> cases = {
      {"cut short", 4 << 20, Method::Deflated, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 5000), 0); },
       original.substr(0, 5000)},
      {"cut short, directory spilled", 1, Method::Stored,
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 5000), 0); }, original.substr(0, 5000)},
      {"grown", 4 << 20, Method::Deflated,
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "tail", 4), 4);
         ::close(fd);
       },
       original + "tail"},
      {"rewritten in place with the same size", 1, Method::Deflated,
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
         ::close(fd);
         setMtime(p);
       },
       rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = src("Client/before.txt", text(100000, 1));
    std::string moving = src("Client/moving.txt", original);
    std::string after = src("Client/after.txt", "after");
    WriterOptions opts;
    opts.blockSize = kMinBlockSize;
    opts.centralDirInMemory = c.dirInMemory;
    auto w = Writer::Open(zip, opts);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->AddFile("Client/before.txt", before, Method::Deflated).has_value());
    bool changed = false;
    auto st = (*w)->AddFile("Client/moving.txt", moving, c.method, [&](uint64_t) {
      if (!changed) c.change(moving);
      changed = true;
    });
    ASSERT_FALSE(st.has_value());
    const Changed* ch = st.error().As<Changed>();
    ASSERT_NE(ch, nullptr) << st.error().Message();
    EXPECT_EQ(ch->path, moving);
    EXPECT_EQ(st.error().Message(), moving + " changed while it was read");
    EXPECT_EQ((*w)->Entries(), 1u);
    // The writer goes on: the file as it now is, then the next one.
    ASSERT_TRUE((*w)->AddFile("Client/moving.txt", moving, c.method).has_value());
    ASSERT_TRUE((*w)->AddFile("Client/after.txt", after, Method::Deflated).has_value());
    ASSERT_TRUE((*w)->Close().has_value());
    EXPECT_TRUE(unzipTest(zip));
    auto entries = readZip(zip);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Client/before.txt");
    EXPECT_EQ(entries[1].name, "Client/moving.txt");
    EXPECT_TRUE(entries[1].content == c.now) << entries[1].content.size() << " bytes";
    EXPECT_EQ(entries[2].name, "Client/after.txt");
    EXPECT_EQ(entries[2].content, "after");
  }
}

// Every file skipped: still an archive, the end record alone, as every zip
// tool writes an empty archive.
TEST_F(WriterTest, EmptyArchiveIsValid) {
  auto w = Writer::Open(zip);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->AddFile("Client/x", tree.path("missing"), Method::Deflated).has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  auto data = core::ReadFile(zip);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// More entries than the classic end record can count: Zip64 end records,
// and a central directory that moved out of memory on the way.
TEST_F(WriterTest, ManyEntriesUseZip64EndRecords) {
  constexpr int kEntries = 70'000;
  std::string empty = src("empty", "");
  std::string small = src("small", "hello");
  WriterOptions opts;
  opts.centralDirInMemory = 64 * 1024;
  auto w = Writer::Open(zip, opts);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < kEntries; ++i) {
    auto st = (*w)->AddFile("Client/f" + std::to_string(i), i % 2 ? small : empty,
                            i % 3 ? Method::Deflated : Method::Stored);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_TRUE(unzipTest(zip));
  auto entries = readZip(zip, false);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(entries[0].name, "Client/f0");
  EXPECT_EQ(entries[kEntries - 1].name, "Client/f" + std::to_string(kEntries - 1));
}

TEST_F(WriterTest, WriteFailureFailsTheWriter) {
  std::string p = src("a.bin", randomBytes(3 << 20, 5));
  auto w = Writer::Open("/dev/full");
  ASSERT_TRUE(w.has_value());
  core::Status st = core::Ok();
  for (int i = 0; i < 4 && st; ++i) st = (*w)->AddFile("a" + std::to_string(i), p, Method::Stored);
  if (st) st = (*w)->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(st.error().As<SkipFile>(), nullptr);
  auto again = (*w)->AddFile("b", p, Method::Stored);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ((*w)->Close().error().Message(), st.error().Message());
}

// The progress callback runs once per block handed to the compressor, so it
// counts blocks: a cancellation inside callback k must be the last one.
TEST_F(WriterTest, CancellationStopsAtTheNextBlock) {
  constexpr size_t kBlock = kMinBlockSize;
  constexpr int kBlocks = 64;
  const std::string big = src("big.bin", text(kBlock * kBlocks, 11));
  struct Case {
    const char* name;
    int cancelAfter;  // blocks; 0: cancelled before AddFile
  };
  for (const Case c : {Case{"before the file", 0}, Case{"after the first block", 1}, Case{"mid-file", 17},
                       Case{"before the last block", kBlocks - 1}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    WriterOptions opts;
    opts.blockSize = kBlock;
    opts.ctx = ctx;
    if (c.cancelAfter == 0) cancel();
    auto w = Writer::Open(zip, opts);
    ASSERT_TRUE(w.has_value());
    int blocks = 0;
    auto st = (*w)->AddFile("Client/big.bin", big, Method::Deflated, [&](uint64_t) {
      if (++blocks == c.cancelAfter) cancel();
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(core::kCanceled)) << st.error().Message();
    EXPECT_EQ(st.error().As<SkipFile>(), nullptr);
    EXPECT_EQ(blocks, c.cancelAfter);
    EXPECT_TRUE((*w)->Close().error().Is(core::kCanceled));
    EXPECT_EQ((*w)->Entries(), 0u);
  }
}

TEST_F(WriterTest, RefusesUseAfterClose) {
  auto w = Writer::Open(zip);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_TRUE((*w)->Close().has_value());
  auto st = (*w)->AddFile("a", src("a", "x"), Method::Deflated);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "zip writer is closed");
}

TEST(WriterOpen, Errors) {
  EXPECT_EQ(Writer::Open("/nonexistent-dir/p.zip").error().Message(),
            "open /nonexistent-dir/p.zip: no such file or directory");
  WriterOptions small;
  small.blockSize = 1024;
  EXPECT_EQ(Writer::Open("/dev/null", small).error().Message(), "block size below 32768 bytes");
}

}  // namespace
}  // namespace orlank::zipwriter
