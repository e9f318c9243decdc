/*
 * Packs files into a zip archive, with a pool of threads deflating block by block. AddFile reads a
 * source and submits its blocks through a ring; the same thread later writes the results in ring
 * order, so the archive stays sequential although blocks may finish in any order. Bytes collect in
 * out_ and reach the file in flush. A source that fails or changes while being read is cut out
 * again by rollback; an error kept in failed_ ends the writer. Close comes last: it drains the
 * ring and writes the directory.
 */
#include "zipwriter/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/mutex.h"
#include "core/sysio.h"
#include "core/path.h"
#include "core/utf8.h"

namespace orlank::zipwriter {
namespace {

constexpr size_t kDictSize = 32 * 1024;
constexpr size_t kFlushAt = 1 << 20;
// All ones in a field sends the reader to the Zip64 record, so a real size, offset or count equal
// to the mark must move there too; hence the >= tests.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// A source at least this large gets Zip64 sizes in its local header: its
// deflated form (incompressible data grows by a few bytes per block) might
// not fit 32 bits.
constexpr uint64_t kZip64LocalFrom = 0xF0000000u;

constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // Zip64
constexpr size_t kLocalHeaderSize = 30;

// Writes the low 16 bits, low byte first; higher bits are dropped, so callers check or cap the
// range. put32 of 0x04034b50 yields the bytes 50 4b 03 04.
void put16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v & kMax32);
  put32(s, v >> 32);
}

bool needsUTF8Flag(std::string_view name) {
  bool plain = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  return !plain && core::ValidUTF8(name);
}

core::Error skipError(const std::string& path, core::Error cause, int code) {
  std::string reason = code == ENOENT                    ? "file not found"
                       : code == EACCES || code == EPERM ? "permission denied"
                                                         : cause.Message();
  return core::Error(reason).WithDetail(SkipFile{path, reason});
}

}  // namespace

// State of one entry, shared by its blocks in the ring, so it outlives the AddFile call that made
// it. rollback reads started and finished to know how much to take out.
struct Writer::Entry {
  std::string name;
  std::string path;
  Method method = Method::Deflated;
  uint16_t flags = 0;
  bool zip64Local = false;
  bool started = false;     // its local header is in the archive
  bool finished = false;    // its directory record is too
  uint64_t headerOffset = 0;
  uint64_t dirOffset = 0;   // where its directory record begins
  uint64_t csize = 0, usize = 0;
  uLong crc = 0;
};

core::Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path, WriterOptions opts) {
  // Checked before the open, since O_TRUNC would empty an existing file.
  if (opts.level < 0 || opts.level > 9) return core::Fail("zlib level out of range");
  if (opts.blockSize < kMinBlockSize) return core::Fail("block size below 32768 bytes");
  int fd = core::sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  return std::unique_ptr<Writer>(new Writer(path, fd, std::move(opts)));
}

// pool_ must stay declared after opts_, from which it is copied; the parameter has been moved from
// by then.
Writer::Writer(std::string path, int fd, WriterOptions opts)
    : path_(std::move(path)), fd_(fd), opts_(std::move(opts)), pool_(opts_.pool) {
  if (!pool_) pool_ = std::make_shared<DeflatePool>();
  size_t cap = opts_.blocksInFlight != 0 ? opts_.blocksInFlight : 4 * size_t{pool_->Threads()} + 4;
  inflight_.resize(cap);
  out_.reserve(kFlushAt + opts_.blockSize + kDictSize);
}

Writer::~Writer() {
  waitAll();
  if (spillFd_ >= 0) core::sys::Close(spillFd_);
  if (fd_ >= 0) core::sys::Close(fd_);
}

void Writer::waitAll() {
  core::MutexLock lk(signal_->mu);
  for (size_t i = 0; i < count_; ++i) {
    auto& b = inflight_[(head_ + i) % inflight_.size()].block;
    signal_->cv.wait(lk, [&] { return b->done; });
  }
}

core::Status Writer::usable() const {
  if (closed_) return core::Fail("zip writer is closed");
  if (failed_) return core::Fail(*failed_);
  return core::Ok();
}

// The first error is kept, so later calls report the cause and not its consequences.
core::Status Writer::fail(core::Error e) {
  if (!failed_) failed_ = e;
  return core::Fail(*failed_);
}

// Reuses a written block if there is one. Its buffer holds the dictionary with the data right
// behind it; deflate and level are left as they were, for AddFile to set before submitting.
std::shared_ptr<Block> Writer::takeBlock() {
  std::shared_ptr<Block> b;
  if (!free_.empty()) {
    b = std::move(free_.back());
    free_.pop_back();
  } else {
    b = std::make_shared<Block>();
    b->buf.resize(kDictSize + opts_.blockSize);
  }
  b->dictLen = b->dataLen = b->outLen = 0;
  b->last = b->done = false;
  b->error.clear();
  b->crc = 0;
  return b;
}

// Returns once the last block is submitted, so success means accepted, not written. A source that
// cannot be opened leaves the archive alone, a failed or changed read goes through rollback, and
// what goes through fail ends the writer.
core::Status Writer::AddFile(std::string_view name, const std::string& sourcePath, Method method,
                             const ProgressFunc& progress) {
  if (auto st = usable(); !st) return st;
  if (opts_.ctx && opts_.ctx->Done()) return fail(*opts_.ctx->Err());
  if (name.size() > kMax16) return fail(core::Errorf("zip entry name too long: {} bytes", name.size()));

  // O_NONBLOCK: a pipe swapped in for the file must not block the open.
  int fd = core::sys::Open(sourcePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int code = errno;
    return core::Fail(skipError(sourcePath, core::PathError("open", sourcePath, code), code));
  }
  int64_t fileSize = 0;
  int64_t mtimeNs = 0;
  bool regular = false;
  if (core::sys::Fstat(fd, &fileSize, &regular, &mtimeNs) != 0) {
    int code = errno;
    core::sys::Close(fd);
    return core::Fail(skipError(sourcePath, core::PathError("stat", sourcePath, code), code));
  }
  if (!regular) {
    core::sys::Close(fd);
    return core::Fail(skipError(sourcePath, core::Errorf("open {}: not a regular file", sourcePath), 0));
  }

  auto e = std::make_shared<Entry>();
  e->name = std::string(name);
  e->path = sourcePath;
  e->method = method;
  e->flags = needsUTF8Flag(name) ? kFlagUTF8 : 0;
  // Settled from the size at opening: the header goes out before the final sizes are known and
  // gets no room for 64-bit ones later.
  e->zip64Local = static_cast<uint64_t>(fileSize) >= kZip64LocalFrom;

  // Fills b's data from fd (until full or end of file).
  auto fill = [&](Block& b) -> core::Status {
    // A read may return less than asked, so only the end of the file or an error leaves a block
    // short; the loop below relies on that.
    while (b.dataLen < opts_.blockSize) {
      ssize_t n = core::sys::Read(fd, b.buf.data() + b.dictLen + b.dataLen, opts_.blockSize - b.dataLen);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::PathError("read", sourcePath, errno));
      if (n == 0) break;
      b.dataLen += static_cast<size_t>(n);
    }
    return core::Ok();
  };

  uint64_t packed = 0;
  core::Status result = core::Ok();
  std::optional<core::Error> readErr;
  auto cur = takeBlock();
  bool first = true;
  // An empty file takes the same path: its one block, without data, is sent as first and last and
  // still yields a header and a directory record.
  if (auto r = fill(*cur); !r) {
    readErr = r.error();
  } else {
    // A block is submitted once the next one is read, so the entry's last
    // block is known to be the last (and ends the deflate stream).
    for (;;) {
      // Once per block: a stop waits for one block's read at most, not for
      // the rest of a file that may be gigabytes long.
      if (opts_.ctx && opts_.ctx->Done()) {
        result = fail(*opts_.ctx->Err());
        break;
      }
      std::shared_ptr<Block> next;
      // Only a full block can have a successor. With 128 KiB blocks, 300 KiB gives 128, 128 and
      // 44, and the short one is last; exactly 256 KiB takes a third read that finds nothing, so
      // the second block is last.
      if (cur->dataLen == opts_.blockSize) {
        next = takeBlock();
        // Prime the next block with the 32 KiB of content before it.
        size_t have = cur->dictLen + cur->dataLen;
        next->dictLen = std::min(kDictSize, have);
        // Copied before cur is submitted and its buffer handed on. After a first block of 128 KiB,
        // have is 131072 and the copy starts at 98304.
        std::memcpy(next->buf.data(), cur->buf.data() + have - next->dictLen, next->dictLen);
        if (auto r = fill(*next); !r) {
          readErr = r.error();
          break;
        }
        if (next->dataLen == 0) {
          free_.push_back(std::move(next));
          next = nullptr;
        }
      }
      cur->last = next == nullptr;
      cur->deflate = method == Method::Deflated;
      cur->level = opts_.level;
      packed += cur->dataLen;
      if (auto r = submit(std::move(cur), e, first); !r) {
        result = r;
        break;
      }
      first = false;
      if (progress) progress(packed);
      if (!next) break;
      cur = std::move(next);
    }
  }
  // What was read must be the file as it stood when opened: the same length
  // and, once read, the same size and modification time.
  bool changed = false;
  // Asked of the open descriptor, so it concerns the file that was read even if the path now names
  // another.
  if (result && !readErr) {
    int64_t sizeAfter = 0;
    int64_t mtimeAfter = 0;
    bool regularAfter = false;
    changed = core::sys::Fstat(fd, &sizeAfter, &regularAfter, &mtimeAfter) != 0 ||
              packed != static_cast<uint64_t>(fileSize) || sizeAfter != fileSize || mtimeAfter != mtimeNs;
  }
  core::sys::Close(fd);
  if (!result) return result;
  if (readErr || changed) {
    // Blocks of the entry may be in the archive or the ring. If cutting them out fails, the writer
    // is unusable and that error is returned instead.
    if (auto rb = rollback(*e); !rb) return rb;
    if (readErr) return core::Fail(skipError(sourcePath, *readErr, 0));
    return core::Fail(core::Errorf("{} changed while it was read", sourcePath).WithDetail(Changed{sourcePath}));
  }
  ++added_;
  return result;
}

// Cuts the archive back to the entry's header, and the directory to its record if it has one. What
// is in memory is cut by shrinking: with outStart_ 500 and headerOffset 900, out_ keeps 400 bytes.
// What is on disk is truncated.
core::Status Writer::rollback(Entry& e) {
  // Every block of the entry goes to the archive first, so it is the last
  // thing there and in the directory.
  if (auto st = writeReady(true); !st) return st;
  if (!e.started) return core::Ok();
  if (e.headerOffset >= outStart_) {
    out_.resize(e.headerOffset - outStart_);
  } else {
    // The buffer holds nothing older than this entry. The seek matters because truncation leaves
    // the file position alone, and the next write would leave a gap.
    out_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(e.headerOffset)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(e.headerOffset), SEEK_SET) < 0) {
      return fail(core::PathError("truncate", path_, errno));
    }
    outStart_ = e.headerOffset;
  }
  offset_ = e.headerOffset;
  if (!e.finished) return core::Ok();
  if (e.dirOffset >= spilled_) {
    central_.resize(e.dirOffset - spilled_);
  } else {
    central_.clear();
    if (::ftruncate(spillFd_, static_cast<off_t>(e.dirOffset)) != 0 ||
        ::lseek(spillFd_, static_cast<off_t>(e.dirOffset), SEEK_SET) < 0) {
      return fail(core::PathError("truncate", path_ + " (directory spill)", errno));
    }
    spilled_ = e.dirOffset;
  }
  --entries_;
  return core::Ok();
}

core::Status Writer::submit(std::shared_ptr<Block> b, const std::shared_ptr<Entry>& e, bool first) {
  // This bounds the memory: with the ring full, the oldest block is waited for and written first.
  while (count_ == inflight_.size()) {
    if (auto st = writeFront(); !st) return st;
  }
  b->signal = signal_;
  inflight_[(head_ + count_) % inflight_.size()] = InFlight{b, e, first};
  ++count_;
  pool_->Submit(std::move(b));
  return writeReady(false);
}

// Writes blocks from the front of the ring. Without wait it stops at the first unfinished one,
// even if later ones are done, to keep the order; with wait it empties the ring.
core::Status Writer::writeReady(bool wait) {
  while (count_ > 0) {
    if (!wait) {
      core::MutexLock lk(signal_->mu);
      if (!inflight_[head_].block->done) return core::Ok();
    }
    if (auto st = writeFront(); !st) return st;
  }
  return core::Ok();
}

core::Status Writer::writeFront() {
  InFlight f = std::move(inflight_[head_]);
  {
    core::MutexLock lk(signal_->mu);
    signal_->cv.wait(lk, [&] { return f.block->done; });
  }
  head_ = (head_ + 1) % inflight_.size();
  --count_;
  auto st = writeBlock(*f.block, *f.entry, f.first);
  free_.push_back(std::move(f.block));
  return st;
}

core::Status Writer::writeBlock(Block& b, Entry& e, bool first) {
  if (failed_) return core::Fail(*failed_);
  if (first) {
    e.started = true;
    e.headerOffset = offset_;
    std::string h;
    h.reserve(kLocalHeaderSize + e.name.size() + 20);
    put32(h, 0x04034b50);
    put16(h, e.zip64Local ? kVersion45 : kVersion20);
    put16(h, e.flags);
    put16(h, static_cast<uint16_t>(e.method));
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, 0);  // CRC-32, patched
    put32(h, e.zip64Local ? kMax32 : 0);
    put32(h, e.zip64Local ? kMax32 : 0);
    put16(h, e.name.size());
    put16(h, e.zip64Local ? 20 : 0);
    h += e.name;
    if (e.zip64Local) {
      put16(h, 0x0001);
      put16(h, 16);
      put64(h, 0);  // sizes, patched
      put64(h, 0);
    }
    // Appended whole, so that patch finds it entirely in out_ or entirely on disk.
    if (auto st = append(h.data(), h.size()); !st) return st;
  }
  if (!b.error.empty()) return fail(core::Errorf("compress {}: {}", e.path, b.error));
  if (b.deflate) {
    if (auto st = append(b.out.data(), b.outLen); !st) return st;
    e.csize += b.outLen;
  } else {
    if (auto st = append(b.Data(), b.dataLen); !st) return st;
    e.csize += b.dataLen;
  }
  e.usize += b.dataLen;
  #ifdef _WIN32
  e.crc = crc32_combine(e.crc, b.crc, static_cast<z_off_t>(b.dataLen));  // blocks are far below 2 GiB
#else
  // Joins the CRC so far with the block's own, given its length, without reading the content
  // again; the initial 0 is the CRC of no data.
  e.crc = crc32_combine64(e.crc, b.crc, static_cast<z_off64_t>(b.dataLen));
#endif
  if (!e.zip64Local && (e.csize >= kMax32 || e.usize >= kMax32)) {
    return fail(core::Errorf("zip entry {} grew past 4 GiB while it was read", e.path));
  }
  if (b.last) return finishEntry(e);
  return core::Ok();
}

core::Status Writer::finishEntry(Entry& e) {
  std::string p;
  put32(p, e.crc);
  if (!e.zip64Local) {
    put32(p, e.csize);
    put32(p, e.usize);
    // Offset 14 follows the signature (4) and version, flags, method, time and date (2 each); the
    // patch covers CRC and both sizes, 12 bytes.
    if (auto st = patch(e.headerOffset + 14, p.data(), p.size()); !st) return st;
  } else {
    if (auto st = patch(e.headerOffset + 14, p.data(), p.size()); !st) return st;
    std::string sizes;
    put64(sizes, e.usize);
    put64(sizes, e.csize);
    // Skips the fixed header, the name and the extra field's ID and length. The original size
    // comes first here, unlike in the 32-bit fields.
    if (auto st = patch(e.headerOffset + kLocalHeaderSize + e.name.size() + 4, sizes.data(), sizes.size()); !st) {
      return st;
    }
  }

  // Zip64 extra of the directory: only the values that do not fit, in the
  // format's order; an entry with Zip64 sizes in its local header has them
  // here too, so both headers agree.
  bool bigU = e.zip64Local || e.usize >= kMax32;
  bool bigC = e.zip64Local || e.csize >= kMax32;
  bool bigO = e.headerOffset >= kMax32;
  std::string extra;
  if (bigU || bigC || bigO) {
    put16(extra, 0x0001);
    put16(extra, 8 * (int{bigU} + int{bigC} + int{bigO}));
    if (bigU) put64(extra, e.usize);
    if (bigC) put64(extra, e.csize);
    if (bigO) put64(extra, e.headerOffset);
  }
  uint16_t version = extra.empty() ? kVersion20 : kVersion45;
  std::string c;
  c.reserve(46 + e.name.size() + extra.size());
  put32(c, 0x02014b50);
  put16(c, version);  // made by: MS-DOS host, so no Unix modes are implied
  put16(c, version);
  put16(c, e.flags);
  put16(c, static_cast<uint16_t>(e.method));
  put16(c, 0);  // time
  put16(c, 0);  // date
  put32(c, e.crc);
  put32(c, bigC ? kMax32 : e.csize);
  put32(c, bigU ? kMax32 : e.usize);
  put16(c, e.name.size());
  put16(c, extra.size());
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, 0);  // external attributes
  put32(c, bigO ? kMax32 : e.headerOffset);
  c += e.name;
  c += extra;
  e.finished = true;
  e.dirOffset = spilled_ + central_.size();
  ++entries_;
  return appendCentral(c);
}

core::Status Writer::append(const void* data, size_t n) {
  out_.append(static_cast<const char*>(data), n);
  offset_ += n;
  if (out_.size() >= kFlushAt) return flush();
  return core::Ok();
}

// Writes out the whole buffer; outStart_ + out_.size() equals offset_ before and after. On failure
// the buffer stays, but the error kept by fail stops further writes.
core::Status Writer::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = core::sys::Write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::PathError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  outStart_ += out_.size();
  out_.clear();
  return core::Ok();
}

// Overwrites bytes appended earlier; the range must not straddle outStart_. With outStart_ 1000,
// offset 1014 is out_[14].
core::Status Writer::patch(uint64_t offset, const void* data, size_t n) {
  if (offset >= outStart_) {
    std::memcpy(out_.data() + (offset - outStart_), data, n);
    return core::Ok();
  }
  if (auto st = flush(); !st) return st;
  if (!core::sys::PwriteAll(fd_, data, n, static_cast<int64_t>(offset))) {
    return fail(core::PathError("write", path_, errno));
  }
  return core::Ok();
}

// Older records are in the spill file and newer ones in central_, the order in which Close copies
// them.
core::Status Writer::appendCentral(const std::string& rec) {
  central_ += rec;
  if (central_.size() < opts_.centralDirInMemory) return core::Ok();
  if (spillFd_ < 0) {
    // Nameless, so it vanishes with the descriptor whatever happens; where no
    // such file can be made the directory simply stays in memory.
    spillFd_ = core::sys::OpenUnnamedTemp(core::DirName(path_));
    if (spillFd_ < 0) return core::Ok();
  }
  size_t done = 0;
  while (done < central_.size()) {
    ssize_t n = core::sys::Write(spillFd_, central_.data() + done, central_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::PathError("write", path_ + " (directory spill)", errno));
    done += static_cast<size_t>(n);
  }
  spilled_ += central_.size();
  central_.clear();
  return core::Ok();
}

core::Status Writer::Close() {
  if (closed_) return *closed_;
  auto finish = [&]() -> core::Status {
    if (failed_) return core::Fail(*failed_);
    if (auto st = writeReady(true); !st) return st;
    // Taken after the ring is drained, since each block written moves offset_.
    const uint64_t cdStart = offset_;
    if (spilled_ > 0) {
      std::string chunk(1 << 20, '\0');
      for (uint64_t at = 0; at < spilled_;) {
        ssize_t n = core::sys::Pread(spillFd_, chunk.data(), std::min<uint64_t>(chunk.size(), spilled_ - at),
                            static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(core::PathError("read", path_ + " (directory spill)", n < 0 ? errno : EIO));
        if (auto st = append(chunk.data(), static_cast<size_t>(n)); !st) return st;
        at += static_cast<uint64_t>(n);
      }
    }
    if (auto st = append(central_.data(), central_.size()); !st) return st;
    const uint64_t cdSize = offset_ - cdStart;
    const bool zip64 = entries_ >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
    std::string t;
    if (zip64) {
      const uint64_t recAt = offset_;
      put32(t, 0x06064b50);
      // 2 + 2 + 4 + 4 + 4 * 8 = 44, leaving out the signature and this field.
      put64(t, 44);  // size of the rest of the record
      put16(t, kVersion45);
      put16(t, kVersion45);
      put32(t, 0);  // this disk
      put32(t, 0);  // directory's disk
      put64(t, entries_);
      put64(t, entries_);
      put64(t, cdSize);
      put64(t, cdStart);
      put32(t, 0x07064b50);  // locator
      put32(t, 0);
      put64(t, recAt);
      put32(t, 1);  // disks
    }
    put32(t, 0x06054b50);
    put16(t, 0);
    put16(t, 0);
    // Capped values point the reader to the Zip64 record: 70,000 entries read 65,535 here.
    put16(t, std::min(entries_, kMax16));
    put16(t, std::min(entries_, kMax16));
    put32(t, std::min(cdSize, kMax32));
    put32(t, std::min(cdStart, kMax32));
    put16(t, 0);  // comment
    if (auto st = append(t.data(), t.size()); !st) return st;
    return flush();
  };
  core::Status st = finish();
  // An error from closing counts only if nothing failed before; fd_ then goes to -1, so the
  // destructor does not close it again.
  if (core::sys::Close(fd_) != 0 && st) st = core::Fail(core::PathError("close", path_, errno));
  fd_ = -1;
  closed_ = st;
  return st;
}

}  // namespace orlank::zipwriter
