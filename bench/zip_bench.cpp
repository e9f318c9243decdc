// Zip packing benchmark: the part writer against one zlib level-6 stream per
// file on one thread (what a serial zip writer does), over the same files.
//
//   orlank-bench-zip gen    --out DIR [--seed N] [--mb N]
//   orlank-bench-zip pack   --out FILE DIR [--threads N] [--block KiB]
//   orlank-bench-zip serial --out FILE DIR
//
// gen makes a mixed folder the same for the same seed: plain text and mail,
// office-like binary documents (records, text runs and embedded noise),
// already-compressed files (PDF, JPEG, DOCX: random bytes), a few large
// files and many small ones. pack and serial take the folder's regular files
// in ascending path order, store the pre-compressed ones and deflate the rest,
// and print one line: files=N in_bytes=N out_bytes=N ms=N cpu_ms=N peak_kb=N
// (cpu_ms: the process's user and system time, every thread).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "content_gen.h"
#include "zipwriter/precompressed.h"
#include "zipwriter/writer.h"

namespace fs = std::filesystem;
using orlank::bench::ContentGen;
using orlank::bench::writeFile;
using orlank::zipwriter::IsPreCompressed;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orlank-bench-zip: %s\n", msg.c_str());
  std::exit(1);
}

int gen(const fs::path& out, uint64_t seed, uint64_t mb) {
  ContentGen g(seed);
  const uint64_t total = mb << 20;
  uint64_t made = 0;
  int n = 0;
  auto rnd = [&](uint64_t lo, uint64_t hi) { return lo + g.rng() % (hi - lo + 1); };
  // Share of the bytes by kind: large files, then ordinary documents, then
  // many small ones.
  writeFile(out / "Client Large/logs/server.log", g.text(total / 8));
  writeFile(out / "Client Large/backup/db.bak", g.office(total / 10));
  writeFile(out / "Client Large/media/site-video.mp4", g.noise(total / 20));
  made += total / 8 + total / 10 + total / 20;
  static const char* dirs[] = {"Correspondence", "Tax Returns", "Invoices", "Payroll", "Scans"};
  while (made < total * 88 / 100) {
    std::string client = "Client " + std::to_string(n % 40);
    fs::path dir = out / client / dirs[g.rng() % std::size(dirs)];
    std::string name = "doc" + std::to_string(n++);
    std::string data;
    switch (g.rng() % 10) {
      case 0: case 1: case 2: data = g.text(rnd(8 << 10, 600 << 10)); name += g.rng() % 2 ? ".txt" : ".eml"; break;
      case 3: case 4: case 5: data = g.office(rnd(30 << 10, 2 << 20)); name += g.rng() % 2 ? ".doc" : ".xls"; break;
      case 6: data = g.noise(rnd(50 << 10, 3 << 20)); name += ".pdf"; break;
      case 7: data = g.noise(rnd(100 << 10, 4 << 20)); name += ".jpg"; break;
      case 8: data = g.noise(rnd(20 << 10, 800 << 10)); name += ".docx"; break;
      default: data = g.text(rnd(2 << 10, 200 << 10)); name += ".csv"; break;
    }
    writeFile(dir / name, data);
    made += data.size();
  }
  while (made < total) {  // many small files
    fs::path dir = out / ("Client " + std::to_string(n % 40)) / "Email Attachments";
    std::string data = g.text(rnd(200, 16 << 10));
    writeFile(dir / ("note" + std::to_string(n++) + (g.rng() % 3 ? ".xml" : ".txt")), data);
    made += data.size();
  }
  return 0;
}

std::vector<fs::path> listFiles(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

long peakKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// User and system CPU time of the whole process, all threads.
long long cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void report(size_t files, uint64_t in, uint64_t out, std::chrono::steady_clock::duration d) {
  std::printf("files=%zu in_bytes=%llu out_bytes=%llu ms=%lld cpu_ms=%lld peak_kb=%ld\n", files,
              static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()), cpuMs(),
              peakKB());
}

int pack(const fs::path& out, const fs::path& root, unsigned threads, size_t blockKiB) {
  auto files = listFiles(root);
  auto t0 = std::chrono::steady_clock::now();
  orlank::zipwriter::WriterOptions opts;
  if (threads) opts.pool = std::make_shared<orlank::zipwriter::DeflatePool>(threads);
  if (blockKiB) opts.blockSize = blockKiB << 10;
  auto w = orlank::zipwriter::Writer::Open(out, opts);
  if (!w) die(w.error().Message());
  uint64_t in = 0;
  for (const auto& f : files) {
    std::string name = fs::relative(f, root.parent_path()).generic_string();
    auto method = IsPreCompressed(name) ? orlank::zipwriter::Method::Stored : orlank::zipwriter::Method::Deflated;
    auto st = (*w)->AddFile(name, f, method);
    if (!st) die(st.error().Message());
    in += fs::file_size(f);
  }
  if (auto st = (*w)->Close(); !st) die(st.error().Message());
  auto d = std::chrono::steady_clock::now() - t0;
  report(files.size(), in, fs::file_size(out), d);
  return 0;
}

// The anchor: one thread, one zlib stream per file at level 6, CRC-32, the
// output written to one file.
int serial(const fs::path& out, const fs::path& root) {
  auto files = listFiles(root);
  auto t0 = std::chrono::steady_clock::now();
  int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (ofd < 0) die("open " + out.string());
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::vector<unsigned char> ibuf(128 << 10), obuf(256 << 10);
  uint64_t in = 0, outBytes = 0;
  auto put = [&](const unsigned char* p, size_t n) {
    if (n && ::write(ofd, p, n) != static_cast<ssize_t>(n)) die("write");
    outBytes += n;
  };
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + f.string());
    bool store = IsPreCompressed(f.string());
    deflateReset(&s);
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
      ssize_t n = ::read(fd, ibuf.data(), ibuf.size());
      if (n < 0) die("read " + f.string());
      crc = crc32(crc, ibuf.data(), static_cast<uInt>(n));
      in += static_cast<uint64_t>(n);
      if (store) {
        put(ibuf.data(), static_cast<size_t>(n));
        if (n == 0) break;
        continue;
      }
      s.next_in = ibuf.data();
      s.avail_in = static_cast<uInt>(n);
      int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        s.next_out = obuf.data();
        s.avail_out = static_cast<uInt>(obuf.size());
        rc = deflate(&s, flush);
        put(obuf.data(), obuf.size() - s.avail_out);
      } while (s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      if (n == 0) break;
    }
    ::close(fd);
    unsigned char c4[4] = {static_cast<unsigned char>(crc), 0, 0, 0};
    put(c4, 4);
  }
  deflateEnd(&s);
  ::close(ofd);
  auto d = std::chrono::steady_clock::now() - t0;
  report(files.size(), in, outBytes, d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: orlank-bench-zip gen|pack|serial ...");
  std::string mode = argv[1];
  std::string out, dir;
  uint64_t seed = 42, mb = 192;
  unsigned threads = 0;
  size_t block = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--out") out = next();
    else if (a == "--seed") seed = std::stoull(next());
    else if (a == "--mb") mb = std::stoull(next());
    else if (a == "--threads") threads = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--block") block = std::stoul(next());
    else dir = a;
  }
  if (out.empty()) die("--out is required");
  if (mode == "gen") return gen(out, seed, mb);
  if (dir.empty()) die("folder is required");
  if (mode == "pack") return pack(out, dir, threads, block);
  if (mode == "serial") return serial(out, dir);
  die("unknown mode " + mode);
}
