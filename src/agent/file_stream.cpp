/*
 * Walks one client folder and packs its regular files into zip parts of limited size. One set of
 * walk rules serves both the counting pass, which sums files and bytes and keeps a compact listing
 * while it fits, and the part stream, which replays that listing or walks again on its own task
 * through a bounded queue. For each part the builder pulls entries from the stream into a
 * selection, which moves its records to a temporary file as they grow, and then writes the zip
 * from it. An entry that would overfill a part is held for the next one, so parts must be built
 * one after another on the same builder. A vanished source is reported as a typed error, which
 * callers can tell from other failures.
 */
#include "agent/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "core/fs.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/sysio.h"
#include "core/varint.h"
#include "fsfilter/filter.h"
#include "logging/logger.h"
#include "logging/manager.h"
#include "zipwriter/precompressed.h"
#include "zipwriter/writer.h"

namespace orlank::agent {
namespace {

// The walk rules of a client folder, shared by its part stream and its
// count: depth first, links never followed; the folder itself with an
// excluded name has no files, an excluded sub-folder is left out with
// everything below it, and onFile gets every regular file whose name is not
// excluded, with its size. stopped (may be empty) is asked before each entry
// and onFile's false ends the walk; both end it with success. The first
// listing or stat error ends it with that error.
using MigratedFileFunc = std::function<bool(const core::WalkEntry& e, int64_t size)>;
core::Status walkMigratedFiles(const std::string& root, const std::function<bool()>& stopped,
                               const MigratedFileFunc& onFile) {
  // The visitor can only return an action, so the error is kept here and takes precedence over the
  // walk's own result below.
  std::optional<core::Error> failure;
  bool first = true;
  auto visit = [&](const core::WalkEntry& e, const core::Error* err) -> core::WalkAction {
    if (err != nullptr) {
      failure = *err;
      return core::WalkAction::Stop;
    }
    if (stopped && stopped()) return core::WalkAction::SkipAll;
    // The first visit is taken to be the root itself. It is judged by the root's base name, and
    // SkipAll makes an excluded root a successful walk with no files.
    if (first) {
      first = false;
      return fsfilter::ShouldExclude(core::BaseName(root)) ? core::WalkAction::SkipAll : core::WalkAction::Continue;
    }
    if (e.type == core::FileType::Directory) {
      return fsfilter::ShouldExclude(e.name) ? core::WalkAction::SkipDir : core::WalkAction::Continue;
    }
    auto info = e.Info();
    if (!info) {
      failure = info.error();
      return core::WalkAction::Stop;
    }
    if (!info->IsRegular() || fsfilter::ShouldExclude(e.name)) return core::WalkAction::Continue;
    return onFile(e, info->size) ? core::WalkAction::Continue : core::WalkAction::SkipAll;
  };
  auto walked = core::WalkDir(root, visit);
  if (failure) return core::Fail(*failure);
  return walked;
}

}  // namespace

// The path travels as a typed detail besides the text, so UnreachablePath can recover it without
// parsing the message.
core::Error SourceUnreachableError(const std::string& path) {
  return core::Error("source drive unreachable: " + path).WithDetail(SourceUnreachable{path});
}

std::optional<std::string> UnreachablePath(const core::Error& err) {
  if (const auto* d = err.As<SourceUnreachable>()) return d->sourcePath;
  return std::nullopt;
}

// Stats afresh on each call. A path that exists but is not a directory counts as unreachable too.
bool IsSourceReachable(const std::string& path) {
  auto st = core::Stat(path);
  return st && st->IsDir();
}

// ---- FileStream -------------------------------------------------------------

core::Result<std::unique_ptr<FileStream>> FileStream::Open(const std::string& basePath,
                                                           const std::string& folderName) {
  // The folder is checked before the task starts, so a missing folder fails here and not later
  // through Err.
  const std::string root = core::JoinPath(basePath, folderName);
  auto st = core::Stat(root);
  if (!st) return core::Fail(st.error());
  if (!st->IsDir()) return core::Fail("path is not a directory: " + root);
  std::unique_ptr<FileStream> s(new FileStream());
  // The task holds a plain pointer to the stream. That holds up because the destructor goes
  // through Close, which waits for the walker.
  s->walker_.Go([p = s.get(), root] { p->walk(root); }, "file walker");
  return s;
}

core::Result<std::unique_ptr<FileStream>> FileStream::Replay(const std::string& basePath,
                                                             const std::string& folderName,
                                                             std::shared_ptr<const FolderListing> listing) {
  const std::string root = core::JoinPath(basePath, folderName);
  auto st = core::Stat(root);
  if (!st) return core::Fail(st.error());
  if (!st->IsDir()) return core::Fail("path is not a directory: " + root);
  // No walker is started here: Next reads straight from the listing. The listing must not be null,
  // or Next would turn to a queue that nothing fills.
  std::unique_ptr<FileStream> s(new FileStream());
  s->listing_ = std::move(listing);
  return s;
}

FileStream::~FileStream() { Close(); }

void FileStream::walk(const std::string& root) {
  // However the walk ends (an exception included), the consumer is told.
  struct MarkEnded {
    FileStream* s;
    ~MarkEnded() {
      core::MutexLock lk(s->mu_);
      // After a normal walk ended_ is already set and no error is added. Only an exit that skipped
      // the closing lines gets this one, so a broken walk is not taken for a complete folder.
      if (!s->ended_ && !s->err_) s->err_ = core::Error("file walk ended unexpectedly");
      s->ended_ = true;
      s->cv_.notify_all();
    }
  } endGuard{this};
  auto closed = [&] {
    core::MutexLock lk(mu_);
    return closed_;
  };
  auto st = walkMigratedFiles(root, closed, [&](const core::WalkEntry& e, int64_t size) {
    core::MutexLock lk(mu_);
    // Holds the walker back while the queue is full, so a huge folder does not pile up in memory.
    // Close also wakes it, and the false below then ends the walk.
    cv_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || entries_.size() < kStreamQueueCapacity; });
    if (closed_) return false;
    entries_.push_back({e.path, size});
    cv_.notify_all();
    return true;
  });
  // This lock is released before endGuard runs, as locals are destroyed in reverse order; the
  // guard can then take mu_ again without blocking on itself.
  core::MutexLock lk(mu_);
  if (!st) err_ = st.error();
  ended_ = true;
  cv_.notify_all();
}

// Nothing returned means either the end or a failed walk, so the caller must ask Err afterwards.
// Entries still queued when the walk fails are delivered first.
std::optional<FileEntry> FileStream::Next() {
  core::MutexLock lk(mu_);
  if (listing_) {
    if (closed_ || replayed_ >= listing_->size()) return std::nullopt;
    return (*listing_)[replayed_++];
  }
  cv_.wait(lk, [&]() REQUIRES(mu_) { return !entries_.empty() || ended_; });
  if (entries_.empty()) return std::nullopt;
  FileEntry e = std::move(entries_.front());
  entries_.pop_front();
  cv_.notify_all();
  return e;
}

std::optional<core::Error> FileStream::Err() const {
  core::MutexLock lk(mu_);
  return err_;
}

void FileStream::Close() {
  // closeMu_ lets one caller at a time wait for the walker. mu_ is released before that wait,
  // because the walker needs it to see closed_ and finish.
  core::MutexLock c(closeMu_);
  {
    core::MutexLock lk(mu_);
    closed_ = true;
    entries_.clear();
  }
  cv_.notify_all();
  walker_.Wait();
}

// ---- StreamingChunkBuilder -----------------------------------------------------

core::Result<std::unique_ptr<StreamingChunkBuilder>> StreamingChunkBuilder::Open(
    const std::string& basePath, const std::string& folderName, std::shared_ptr<const FolderListing> listing) {
  auto s = listing ? FileStream::Replay(basePath, folderName, std::move(listing))
                   : FileStream::Open(basePath, folderName);
  if (!s) return core::Fail(s.error());
  std::unique_ptr<StreamingChunkBuilder> b(new StreamingChunkBuilder());
  b->basePath_ = basePath;
  b->folderName_ = folderName;
  b->stream_ = std::move(*s);
  b->twins_ = TwinScope(b->FolderPath());
  return b;
}

// A path that is not below the folder comes back unchanged.
std::string StreamingChunkBuilder::relPath(const std::string& abs) const {
  const std::string root = FolderPath() + "/";
  if (abs.starts_with(root)) return abs.substr(root.size());
  return abs;
}

namespace {

constexpr size_t kReadAhead = 64 * 1024;

}  // namespace

// The descriptor changes hands through the exchange, so just one of the two objects closes it. The
// read position and window are not carried over.
Selection::Selection(Selection&& o) noexcept
    : bytes(o.bytes),
      prefix_(std::move(o.prefix_)),
      records_(std::move(o.records_)),
      count_(o.count_),
      spillFd_(std::exchange(o.spillFd_, -1)),
      spilled_(o.spilled_) {
  o.count_ = 0;
}

Selection::~Selection() {
  if (spillFd_ >= 0) core::sys::Close(spillFd_);
}

// A record is the size, then the path length shifted left by one with a flag in the low bit, then
// the path bytes. With the prefix "/src/acme/", "/src/acme/a/b.txt" is stored as "a/b.txt" with
// the number 14 (7 shifted, flag 0). Flag 1 marks a path stored in full because it is not below
// the prefix.
void Selection::add(const FileEntry& e) {
  const bool under = e.path.size() > prefix_.size() && e.path.starts_with(prefix_);
  const std::string_view p = std::string_view(e.path).substr(under ? prefix_.size() : 0);
  core::PutVarint(records_, static_cast<uint64_t>(e.size));
  core::PutVarint(records_, (static_cast<uint64_t>(p.size()) << 1) | (under ? 0 : 1));
  records_.append(p);
  ++count_;
  if (records_.size() >= kSelectionInMemory) spill();
}

// Called after a complete record was appended, so a record is never split between file and memory.
// Without a temporary file the records stay in memory, and the next add tries again.
void Selection::spill() {
  if (spillFd_ < 0) {
    spillFd_ = core::sys::OpenUnnamedTemp(core::TempDir());
    if (spillFd_ < 0) return;  // stays in memory
  }
  if (!core::sys::PwriteAll(spillFd_, records_.data(), records_.size(), static_cast<int64_t>(spilled_))) {
    // Whatever was written past spilled_ is ignored; these records stay in memory.
    return;
  }
  // Advances only after a complete write, so a retry after a failed one writes at the same offset
  // again.
  spilled_ += records_.size();
  records_.clear();
}

// Makes window_ hold at least `need` bytes from at_ (as far as there are
// spilled bytes); false on a read error.
bool Selection::fill(size_t need) const {
  if (at_ >= spilled_) return true;
  const uint64_t want = std::min<uint64_t>(need, spilled_ - at_);
  if (at_ >= windowAt_ && at_ + want <= windowAt_ + window_.size()) return true;
  // Reads ahead to save system calls, but not past the spilled bytes: with 100000 spilled, at_
  // 90000 and a need of 20, it reads the remaining 10000.
  const uint64_t len = std::min<uint64_t>(std::max<uint64_t>(kReadAhead, need), spilled_ - at_);
  window_.resize(len);
  if (!core::sys::PreadAll(spillFd_, window_.data(), len, static_cast<int64_t>(at_))) return false;
  windowAt_ = at_;
  return true;
}

bool Selection::readNext(FileEntry& e) const {
  // Two numbers take at most 20 bytes. Spilled records are whole, so a
  // record lies either in the file or in memory.
  auto view = [&](size_t need) -> std::optional<std::pair<std::string_view, size_t>> {
    // at_ counts through the file and on into memory as one range: with spilled_ 1000, at_ 1010 is
    // offset 10 in records_.
    if (at_ < spilled_) {
      if (!fill(need)) return std::nullopt;
      return std::pair{std::string_view(window_), static_cast<size_t>(at_ - windowAt_)};
    }
    return std::pair{std::string_view(records_), static_cast<size_t>(at_ - spilled_)};
  };
  auto head = view(20);
  if (!head) return false;
  auto [data, pos] = *head;
  const size_t start = pos;
  uint64_t size = 0, len = 0;
  if (!core::GetVarint(data, pos, size) || !core::GetVarint(data, pos, len)) return false;
  const size_t pathLen = static_cast<size_t>(len >> 1);
  at_ += pos - start;
  // This may refill the window, so the views taken for the head must not be used after it.
  auto body = view(pathLen);
  if (!body) return false;
  auto [pdata, ppos] = *body;
  if (ppos + pathLen > pdata.size()) return false;
  const std::string_view p = pdata.substr(ppos, pathLen);
  e.path = (len & 1) ? std::string(p) : prefix_ + std::string(p);
  e.size = static_cast<int64_t>(size);
  at_ += pathLen;
  ++next_;
  return true;
}

// Records vary in length, so access is sequential: rising indexes are cheap, while asking for 3
// after 5 reads again from record 0. An entry with an empty path means the record could not be
// read. Although const, it moves the shared read position, so two threads must not read one
// selection at once.
FileEntry Selection::operator[](size_t i) const {
  if (i < next_) {  // back to the start
    next_ = 0;
    at_ = 0;
  }
  FileEntry e;
  while (next_ <= i) {
    if (!readNext(e)) return FileEntry{"", 0};
  }
  return e;
}

core::Result<Selection> StreamingChunkBuilder::SelectEntries(int64_t budget) {
  // An over-size file is logged once: by onSkip_, which knows the extract
  // and records the skip, or here when no one listens. A folder of many of
  // them logs in batches, not a write apiece.
  logging::LineBatch skipLines;
  Selection sel(FolderPath() + "/");
  for (;;) {
    std::optional<FileEntry> e;
    if (pending_) {
      e = std::move(pending_);
      // A moved-from optional still holds a value; without the reset the same entry would be taken
      // again.
      pending_.reset();
    } else {
      e = stream_->Next();
    }
    if (!e) {
      // An error wins over entries already collected: they are dropped with the selection, so a
      // broken walk does not pass for the end of the folder.
      if (auto err = stream_->Err()) {
        if (!IsSourceReachable(FolderPath())) return core::Fail(SourceUnreachableError(FolderPath()));
        return core::Fail(*err);
      }
      return sel;
    }
    if (e->size > kMaxFileSize) {
      const std::string rel = relPath(e->path);
      if (onSkip_) {
        onSkip_(rel, fmt::format("file size {} bytes exceeds maximum of {} bytes", e->size, kMaxFileSize));
      } else {
        logging::ManagerLogger().Warn("skipping file over size threshold",
                                      {{"path", rel}, {"size", e->size}, {"threshold", kMaxFileSize}});
      }
      continue;
    }
    // Counts the entry under test with its overhead. Taking the overhead as 10 and the budget as
    // 1000: after one file of 600, a file of 500 gives 1120 and waits for the next part. A file of
    // 2000 on an empty selection is accepted and makes a part of its own.
    const int64_t estimate =
        sel.bytes + e->size + kEntryOverhead * static_cast<int64_t>(sel.size() + 1);
    if (!sel.empty() && estimate > budget) {
      pending_ = std::move(e);
      return sel;
    }
    sel.bytes += e->size;
    sel.add(*e);
    if (estimate >= budget) return sel;
  }
}

// addFileToZip and SetOnSkip: pack_entry.cpp.

core::Result<Chunk> StreamingChunkBuilder::NextChunk(const core::ContextPtr& ctx, int64_t budget,
                                                     const ChunkProgressFunc& progress, const std::string& tempDir) {
  if (budget <= 0) return core::Fail("maxBytes must be positive");
  if (ctx && ctx->Done()) return core::Fail(*ctx->Err());
  auto sel = SelectEntries(budget);
  if (!sel) return core::Fail(sel.error());
  // An empty selection means the stream has ended, also when the files left were all over the size
  // limit.
  if (sel->empty()) return core::Fail(kErrEndOfStream);

  // Creates the file to claim a unique name; the handle is closed and the zip writer opens it
  // again by path.
  auto tmp = core::CreateTemp(tempDir, "orlank-extract-part-*.zip");
  if (!tmp) return core::Fail(core::Wrap("create temp zip", tmp.error()));
  (void)tmp->Close();
  // Removes the part file on every return before keep is set. Declared ahead of the writer, it is
  // destroyed after it.
  struct Discard {
    std::string path;
    bool keep = false;
    ~Discard() {
      if (!keep) (void)core::RemoveFile(path);
    }
  } discard{tmp->path};

  zipwriter::WriterOptions wopts;
  wopts.ctx = ctx;
  auto writer = zipwriter::Writer::Open(tmp->path, std::move(wopts));
  if (!writer) return core::Fail(writer.error());
  if (progress) progress(0, sel->bytes, "");
  int64_t packed = 0;
  for (size_t i = 0; i < sel->size(); ++i) {
    const FileEntry e = (*sel)[i];
    if (e.path.empty()) return core::Fail("cannot read back the list of the part's files");
    auto st = addFileToZip(writer->get(), e, packed, sel->bytes, progress);
    if (!st) {
      // Only a SkipFile error leaves out a single file; any other error fails the whole part.
      const auto* skip = st.error().As<zipwriter::SkipFile>();
      if (skip == nullptr) return core::Fail(st.error());
      if (onSkip_) onSkip_(relPath(e.path), skip->reason);
      // When the drive vanishes, file after file may fail as a skip. Without this check the part
      // would go on as if those files alone were missing.
      if (!IsSourceReachable(FolderPath())) return core::Fail(SourceUnreachableError(FolderPath()));
      continue;
    }
    packed += e.size;
    if (progress) progress(packed, sel->bytes, e.path);
  }
  // Closed explicitly because its status decides whether the part is usable; a destructor could
  // not report it.
  auto st = (*writer)->Close();
  writer->reset();
  if (!st) {
    if (!IsSourceReachable(FolderPath())) return core::Fail(SourceUnreachableError(FolderPath()));
    return core::Fail(st.error());
  }
  discard.keep = true;
  // The byte count is the sum of the selected sizes, files skipped while packing included, not the
  // size of the zip.
  return Chunk{tmp->path, sel->bytes};
}

// ---- folder statistics and access ---------------------------------------------

bool FolderListing::add(const std::string& absPath, int64_t size) {
  if (absPath.size() <= prefix_.size() || !absPath.starts_with(prefix_)) return false;
  const size_t rel = absPath.size() - prefix_.size();
  constexpr size_t kPerFile = sizeof(uint32_t) + sizeof(int64_t);
  // Tested before anything is appended, so a refused file leaves the listing unchanged. Each file
  // costs its relative path plus 12 bytes: 1000 paths of 40 bytes take 52000.
  if (paths_.size() + rel + (sizes_.size() + 1) * kPerFile > kListingMaxBytes) return false;
  paths_.append(absPath, prefix_.size());
  ends_.push_back(static_cast<uint32_t>(paths_.size()));
  sizes_.push_back(size);
  return true;
}

// Relative paths lie end to end without separators, and ends_ holds where each stops. "a.txt" and
// "b/c.txt" give the ends 5 and 12, so entry 1 is bytes 5 to 12. The index is not checked and must
// be in range.
FileEntry FolderListing::operator[](size_t i) const {
  const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  FileEntry e;
  e.path.reserve(prefix_.size() + (ends_[i] - begin));
  e.path.append(prefix_).append(paths_, begin, ends_[i] - begin);
  e.size = sizes_[i];
  return e;
}

core::Result<FolderStats> GatherFolderStats(const std::string& basePath, const std::string& folderName) {
  const std::string root = core::JoinPath(basePath, folderName);
  auto st = core::Stat(root);
  if (!st) return core::Fail(st.error());
  if (!st->IsDir()) return core::Fail("path is not a directory: " + root);
  FolderStats out;
  auto listing = std::make_shared<FolderListing>(root + "/");
  auto walked = walkMigratedFiles(root, {}, [&](const core::WalkEntry& e, int64_t size) {
    // Over-size files count in files and bytes too, so both can exceed what is later packed.
    out.files++;
    out.bytes += size;
    if (size > kMaxFileSize) out.oversize++;
    // A folder too large to keep is walked again by its part stream.
    if (listing && !listing->add(e.path, size)) listing.reset();
    return true;
  });
  if (!walked) return core::Fail(walked.error());
  // Null when the listing outgrew its limit; StreamingChunkBuilder::Open then starts a walk
  // instead of a replay.
  out.listing = std::move(listing);
  return out;
}

core::Status WaitForFolderAccess(const core::ContextPtr& ctx, const std::string& path, const std::string& label,
                                 const SleepFunc& sleep) {
  core::Error last("folder not accessible");
  for (int n = 1; n <= kFolderAccessAttempts; ++n) {
    auto st = core::Stat(path);
    if (st) {
      // Something other than a directory fails at once, since only a failed stat is worth waiting
      // for.
      if (st->IsDir()) return core::Ok();
      return core::Fail(fmt::format("{} target is not a directory: {}", label, path));
    }
    last = st.error();
    if (n < kFolderAccessAttempts) {
      // The wait doubles with each attempt, 2, 4, 8 seconds and so on up to the cap. None follows
      // the last attempt.
      const auto wait = std::min<core::Duration>(kFolderAccessWaitCap, std::chrono::seconds(int64_t{1} << n));
      logging::ManagerLogger().Warn("folder not accessible, retrying", {{"attempt", n},
                                                              {"maxAttempts", kFolderAccessAttempts},
                                                              {"backoff", wait},
                                                              {label, core::BaseName(path)},
                                                              {"error", last}});
      (void)SleepWith(sleep, ctx, wait);
      // A cancelled run stops retrying, and the caller gets the last stat error, not the
      // cancellation.
      if (ctx && ctx->Done()) break;
    }
  }
  return core::Fail(last);
}

}  // namespace orlank::agent
