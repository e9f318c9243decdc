/*
 * Decides whether a zip archive on disk is sound by cross-checking its redundant records before
 * reading entry data. VerifyZipFile works backwards: it finds the end record in the file's tail,
 * loads the central directory it points to, checks each local header against it, and then has
 * checkData stream every entry's bytes. The passes must run in this order, because each one fills
 * or proves Entry fields that the next relies on. Helpers report a problem as text, with an empty
 * string meaning none, and the first problem ends the run through fail().
 */
#include "devservice/zip_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/utf8.h"

namespace orlank::devservice {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
// Size of the two buffers that checkData reuses for every entry. It also keeps each chunk length
// small enough for zlib's uInt counters.
constexpr size_t kBlock = 256 * 1024;
// A central directory beyond this is not something our agent writes.
constexpr uint64_t kMaxCentralDirectory = 256ull * 1024 * 1024;

// Closes the descriptor on every return path of VerifyZipFile, which has many; a failed open
// leaves a negative value that is not closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Succeeds only when all n bytes were read, looping over short reads. End of file and read errors
// both give false, and n == 0 succeeds without touching buf. The offset is passed explicitly, so
// callers may read positions in any order.
bool readAt(int fd, uint64_t off, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before shifting, since a high byte shifted by 24 could
// overflow a signed int. Bytes 50 4B 03 04 give 0x04034b50, which is kLocalSig.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// One entry as the central directory describes it. dataStart stays 0 until the local header has
// been read, so checkData may run only after that pass.
struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
  uint64_t offset = 0;
  uint64_t dataStart = 0;
};

// Starts from a fresh verdict, so a failure never carries counts or files gathered earlier.
ZipVerdict fail(std::string problem) {
  ZipVerdict v;
  v.problem = std::move(problem);
  return v;
}

// Returns the first objection to the name, or an empty string. The empty-name test must stay
// first, because the later front() and back() calls need at least one character.
std::string checkName(const Entry& e, std::string_view prefix) {
  const std::string& n = e.name;
  if (n.empty()) return "entry with an empty name";
  if (!core::ValidUTF8(n)) return fmt::format("entry name {} is not valid UTF-8", core::Quote(n));
  bool ascii = std::all_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && (e.flags & 0x0800) == 0)
    return fmt::format("entry name {} is not marked as UTF-8", core::Quote(n));
  if (n.front() == '/') return fmt::format("entry name {} is absolute", core::Quote(n));
  if (n.find('\\') != std::string::npos) return fmt::format("entry name {} holds a backslash", core::Quote(n));
  if (n.size() >= 2 && n[1] == ':') return fmt::format("entry name {} has a drive letter", core::Quote(n));
  std::string_view body = n;
  // Drops one trailing slash so that a folder entry such as "a/b/" is not rejected for an empty
  // last element. The name "/" has already been refused as absolute, so body cannot become empty
  // here.
  if (body.back() == '/') body.remove_suffix(1);
  for (const auto& seg : core::Split(body, "/")) {
    if (seg.empty() || seg == "." || seg == "..")
      return fmt::format("entry name {} has an empty, \".\" or \"..\" element", core::Quote(n));
  }
  // The slash is part of the comparison: with prefix "Acme", "Acme/x.pdf" passes but "Acme
  // Ltd/x.pdf" does not.
  if (!prefix.empty() && !core::HasPrefix(n, std::string(prefix) + "/"))
    return fmt::format("entry name {} is not under the client folder {}", core::Quote(n), core::Quote(prefix));
  return "";
}

// Reads the zip64 extended information of an extra field for the fields
// that the fixed part marks as 0xFFFFFFFF.
bool applyZip64(const unsigned char* extra, size_t len, bool needU, bool needC, bool needOff,
                Entry& e) {
  size_t i = 0;
  // Each extra record is a two-byte id, a two-byte payload size and the payload. Records with
  // other ids are skipped.
  while (i + 4 <= len) {
    uint16_t id = le16(extra + i);
    uint16_t sz = le16(extra + i + 2);
    if (i + 4 + sz > len) return false;
    if (id == 0x0001) {
      const unsigned char* p = extra + i + 4;
      size_t left = sz;
      auto take = [&](uint64_t& out) {
        if (left < 8) return false;
        out = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      // The payload holds 64-bit values only for the fields that need them, always in this order.
      // If only the offset is marked, the first eight bytes are the offset, so reordering these
      // lines would assign values to the wrong fields.
      if (needU && !take(e.usize)) return false;
      if (needC && !take(e.csize)) return false;
      if (needOff && !take(e.offset)) return false;
      return true;
    }
    i += 4 + sz;
  }
  // Without a ZIP64 record the entry is fine only if no field was waiting for a 64-bit value.
  return !(needU || needC || needOff);
}

std::string checkData(int fd, const Entry& e, std::vector<unsigned char>& in,
                      std::vector<unsigned char>& out) {
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  uint64_t left = e.csize;
  uint64_t off = e.dataStart;
  if (e.method == 0) {
    if (e.csize != e.usize) return fmt::format("stored entry {} has differing sizes", core::Quote(e.name));
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      if (!readAt(fd, off, in.data(), n)) return fmt::format("entry {} is truncated", core::Quote(e.name));
      crc = crc32(crc, in.data(), static_cast<uInt>(n));
      produced += n;
      off += n;
      left -= n;
    }
  } else {
    z_stream zs{};
    // Negative window bits select raw deflate, because zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return "inflate init failed";
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (left == 0) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
        if (!readAt(fd, off, in.data(), n)) {
          inflateEnd(&zs);
          return fmt::format("entry {} is truncated", core::Quote(e.name));
        }
        off += n;
        left -= n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      // The output is overwritten on every round; only its CRC and length are kept, so memory use
      // does not depend on the entry's size.
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        return fmt::format("entry {} does not inflate: {}", core::Quote(e.name), zs.msg ? zs.msg : "data error");
      }
      size_t got = out.size() - zs.avail_out;
      crc = crc32(crc, out.data(), static_cast<uInt>(got));
      produced += got;
      // Checked after each block, so data that expands far past its declared size is stopped
      // within one block of the limit instead of being inflated to its end.
      if (produced > e.usize) {
        inflateEnd(&zs);
        return fmt::format("entry {} inflates beyond its size", core::Quote(e.name));
      }
    }
    // Reaching the end of the stream is not enough: unread or unconsumed input would mean csize
    // covers extra bytes after the deflate data.
    bool exact = rc == Z_STREAM_END && left == 0 && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!exact) return fmt::format("entry {} has a compressed size that does not match its data", core::Quote(e.name));
  }
  if (produced != e.usize) return fmt::format("entry {} has the wrong size", core::Quote(e.name));
  if (static_cast<uint32_t>(crc) != e.crc) return fmt::format("entry {} fails its CRC-32 check", core::Quote(e.name));
  return "";
}

}  // namespace

ZipVerdict VerifyZipFile(const std::string& path, std::string_view requiredPrefix) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail("cannot open the part");
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail("cannot stat the part");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 22) return fail("too short for a zip archive");

  // End of central directory: the last record whose comment reaches the end.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, 22 + 65535));
  std::vector<unsigned char> tail(tailLen);
  if (!readAt(f.fd, size - tailLen, tail.data(), tailLen)) return fail("cannot read the part");
  int64_t eocd = -1;
  for (int64_t i = static_cast<int64_t>(tailLen) - 22; i >= 0; --i) {
    const unsigned char* p = tail.data() + i;
    // Requiring the comment to end exactly at the end of the file rules out most chance
    // signatures. With a 100-byte tail and a 10-byte comment, the match is at i = 68, since 68 +
    // 22 + 10 = 100.
    if (le32(p) == kEndSig && static_cast<uint64_t>(i) + 22 + le16(p + 20) == tailLen) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return fail("no end of central directory record");
  const unsigned char* ep = tail.data() + eocd;
  const uint64_t eocdPos = size - tailLen + static_cast<uint64_t>(eocd);
  if (le16(ep + 4) != 0 || le16(ep + 6) != 0) return fail("multi-disk archives are not accepted");
  uint64_t count = le16(ep + 10);
  uint64_t cdSize = le32(ep + 12);
  uint64_t cdOffset = le32(ep + 16);
  if (le16(ep + 8) != le16(ep + 10)) return fail("entry counts of the end record disagree");
  // Where the central directory must end: at the end record, or at the ZIP64 record when there is
  // one.
  uint64_t cdLimit = eocdPos;
  // A field at its maximum value means the real one is in the ZIP64 record, found through the
  // 20-byte locator directly before the end record. All three values are then taken from there.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    if (eocdPos < 20) return fail("missing ZIP64 locator");
    unsigned char loc[20];
    if (!readAt(f.fd, eocdPos - 20, loc, sizeof loc) || le32(loc) != kEnd64LocatorSig)
      return fail("missing ZIP64 locator");
    uint64_t rec = le64(loc + 8);
    unsigned char r[56];
    if (rec + 56 > eocdPos - 20 || !readAt(f.fd, rec, r, sizeof r) || le32(r) != kEnd64Sig)
      return fail("bad ZIP64 end of central directory record");
    count = le64(r + 32);
    cdSize = le64(r + 40);
    cdOffset = le64(r + 48);
    cdLimit = rec;
  }
  // Comparing against the remaining space avoids adding two file-supplied 64-bit values that could
  // wrap. The sum on the next line is therefore within cdLimit.
  if (cdOffset > cdLimit || cdSize > cdLimit - cdOffset) return fail("central directory lies outside the archive");
  if (cdOffset + cdSize != cdLimit) return fail("central directory size does not match its position");
  if (cdSize > kMaxCentralDirectory) return fail("central directory too large");

  std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
  if (cdSize > 0 && !readAt(f.fd, cdOffset, cd.data(), cd.size())) return fail("cannot read the central directory");
  std::vector<Entry> entries;
  std::set<std::string> names;
  size_t pos = 0;
  // The count comes from the file, so nothing is reserved from it; a count that is too large fails
  // once the directory bytes run out.
  for (uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size()) return fail("central directory is truncated");
    const unsigned char* p = cd.data() + pos;
    if (le32(p) != kCentralSig) return fail("bad central directory entry signature");
    Entry e;
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc = le32(p + 16);
    e.csize = le32(p + 20);
    e.usize = le32(p + 24);
    size_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
    e.offset = le32(p + 42);
    if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) return fail("central directory is truncated");
    e.name.assign(reinterpret_cast<const char*>(p + 46), nameLen);
    // The three flags are computed from the 32-bit values before the call, which then overwrites
    // those fields in e.
    if (!applyZip64(p + 46 + nameLen, extraLen, e.usize == 0xFFFFFFFF, e.csize == 0xFFFFFFFF,
                    e.offset == 0xFFFFFFFF, e))
      return fail(fmt::format("entry {} has a bad ZIP64 field", core::Quote(e.name)));
    pos += 46 + nameLen + extraLen + commentLen;
    if (e.flags & 0x0001) return fail(fmt::format("entry {} is encrypted", core::Quote(e.name)));
    if (e.method != 0 && e.method != 8)
      return fail(fmt::format("entry {} uses compression method {}", core::Quote(e.name), e.method));
    if (auto problem = checkName(e, requiredPrefix); !problem.empty()) return fail(problem);
    if (!names.insert(e.name).second) return fail(fmt::format("entry {} appears twice", core::Quote(e.name)));
    entries.push_back(std::move(e));
  }
  if (pos != cd.size()) return fail("central directory holds more than its entry count");

  // Local headers: each must agree with its central entry.
  for (auto& e : entries) {
    unsigned char h[30];
    if (e.offset + 30 > cdOffset || !readAt(f.fd, e.offset, h, sizeof h) || le32(h) != kLocalSig)
      return fail(fmt::format("entry {} has no local header at its offset", core::Quote(e.name)));
    size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
    if (le16(h + 8) != e.method) return fail(fmt::format("entry {}: local and central methods differ", core::Quote(e.name)));
    // Compares only bit 3 (sizes follow the data) and bit 11 (UTF-8 name); other flag bits may
    // differ.
    if ((le16(h + 6) & 0x0808) != (e.flags & 0x0808))
      return fail(fmt::format("entry {}: local and central flags differ", core::Quote(e.name)));
    std::string localName(nameLen, '\0');
    if (!readAt(f.fd, e.offset + 30, localName.data(), nameLen) || localName != e.name)
      return fail(fmt::format("entry {}: local and central names differ", core::Quote(e.name)));
    // With bit 3 set, the local header need not hold the CRC and sizes, so only the central values
    // count and checkData tests them against the data.
    if ((e.flags & 0x0008) == 0) {
      uint32_t lcrc = le32(h + 14);
      uint64_t lc = le32(h + 18), lu = le32(h + 22);
      if (lc == 0xFFFFFFFF || lu == 0xFFFFFFFF) {
        std::vector<unsigned char> extra(extraLen);
        // A scratch entry keeps the local values apart from e, so they can still be compared with
        // the central ones. Local headers have no offset field, hence the false argument.
        Entry tmp;
        tmp.usize = lu;
        tmp.csize = lc;
        if (!readAt(f.fd, e.offset + 30 + nameLen, extra.data(), extraLen) ||
            !applyZip64(extra.data(), extraLen, lu == 0xFFFFFFFF, lc == 0xFFFFFFFF, false, tmp))
          return fail(fmt::format("entry {} has a bad local ZIP64 field", core::Quote(e.name)));
        lc = tmp.csize;
        lu = tmp.usize;
      }
      if (lcrc != e.crc || lc != e.csize || lu != e.usize)
        return fail(fmt::format("entry {}: local and central CRC or sizes differ", core::Quote(e.name)));
    }
    // Uses the local extra length, which may differ from the central one. A header at offset 100
    // with a 5-byte name and no extra field puts the data at 135.
    e.dataStart = e.offset + 30 + nameLen + extraLen;
    if (e.dataStart > cdOffset || e.csize > cdOffset - e.dataStart)
      return fail(fmt::format("entry {} runs into the central directory", core::Quote(e.name)));
  }
  std::vector<const Entry*> byOffset;
  for (const auto& e : entries) byOffset.push_back(&e);
  std::sort(byOffset.begin(), byOffset.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
  // Once sorted, checking neighbours is enough to prove that no two entries overlap. Two entries
  // sharing an offset also fail, as dataStart lies at least 30 bytes past it. Gaps are allowed.
  for (size_t i = 1; i < byOffset.size(); ++i) {
    if (byOffset[i - 1]->dataStart + byOffset[i - 1]->csize > byOffset[i]->offset)
      return fail(fmt::format("entries {} and {} overlap", core::Quote(byOffset[i - 1]->name),
                              core::Quote(byOffset[i]->name)));
  }

  ZipVerdict v;
  std::vector<unsigned char> in(kBlock), out(kBlock);
  for (const auto& e : entries) {
    if (auto problem = checkData(f.fd, e, in, out); !problem.empty()) return fail(problem);
    v.uncompressedBytes += static_cast<int64_t>(e.usize);
    // Folder entries are still checked and counted in entries, but not listed.
    if (e.name.back() != '/') v.files.push_back(ZipFileEntry{e.name, static_cast<int64_t>(e.usize), e.crc});
  }
  v.ok = true;
  v.entries = static_cast<int64_t>(entries.size());
  return v;
}

}  // namespace orlank::devservice
