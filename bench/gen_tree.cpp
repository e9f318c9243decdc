// Generates a realistic source-folder tree for the walk benchmarks, the same
// for the same seed: client folders with nested subfolders, ordinary
// documents, hidden files and folders, desktop.ini and .svdata clutter, names
// the target cannot store, empty clients and one sparse file above 2 GiB.
// File contents are sparse (ftruncate), so sizes are realistic while the tree
// costs inodes, not disk blocks.
//
//   orlank-bench-gentree --out DIR [--seed N] [--clients N] [--files N]
//
// Two more kinds, each one client folder DIR with real contents
// (content_gen.h), for the extract benchmark:
//
//   orlank-bench-gentree --out DIR --mixed-mb N [--seed N]
//     about N MiB: a few large files (a server log, a database backup, a
//     video), ordinary documents (text and mail, office-like binaries, PDF,
//     JPEG and DOCX as already-compressed noise) in nested folders, and many
//     small text files;
//   orlank-bench-gentree --out DIR --small-files N [--seed N]
//     N small text files (100 B to 2 KiB) in nested folders of at most 100.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "content_gen.h"

namespace {

const char* kSurnames[] = {"Andersen", "Bakker", "Costa", "Dubois", "Eriksen", "Fischer", "García", "Horvath",
                           "Ivanova", "Jansen", "Kowalski", "López", "Müller", "Novak", "O'Brien", "Petrov",
                           "Quinn", "Rossi", "Schmidt", "Tanaka", "Ünal", "Varga", "Weber", "Xu", "Yilmaz", "Zhang"};
const char* kTopFolders[] = {"Correspondence", "Tax Returns", "Invoices", "Payroll", "Contracts",
                             "Bank Statements", "Annual Accounts", "Scans", "Email Attachments", "Archive"};
const char* kExtensions[] = {".pdf", ".pdf", ".pdf", ".docx", ".xlsx", ".msg", ".jpg", ".txt", ".csv", ".eml"};
const char* kStems[] = {"letter", "invoice", "statement", "report", "receipt", "scan", "memo", "contract",
                        "payslip", "summary", "notes", "declaration"};
// Names that the unsafe-name check flags.
const char* kUnsafe[] = {"Q3 report?.pdf", "Smith: notes.docx", "draft .txt", "final..pdf", "CON.txt",
                         "a|b.xlsx", "LPT1", "quote\"d.pdf", "star*.csv", "trailing space "};

struct Gen {
  std::mt19937_64 rng;
  int64_t files = 0, dirs = 0;

  uint64_t next(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

  void mkdir(const std::string& p) {
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(p.c_str());
      std::exit(1);
    }
    ++dirs;
  }
  void file(const std::string& p, int64_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(p.c_str());
      std::exit(1);
    }
    if (size > 0 && ::ftruncate(fd, size) != 0) std::perror(p.c_str());
    ::close(fd);
    ++files;
  }
  // Log-normal sizes around 100 KB, a few empty ones.
  int64_t size() {
    if (next(200) == 0) return 0;
    std::lognormal_distribution<double> d(11.5, 1.6);
    double v = d(rng);
    return v > 5e8 ? 500000000 : static_cast<int64_t>(v);
  }
  std::string fileName(int i) {
    if (next(150) == 0) return kUnsafe[next(std::size(kUnsafe))];
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s-%04d-%06d%s", kStems[next(std::size(kStems))], 2010 + static_cast<int>(next(15)),
                  i, kExtensions[next(std::size(kExtensions))]);
    return buf;
  }
};

const char* kDocFolders[] = {"Correspondence", "Tax Returns", "Invoices", "Payroll", "Scans"};

int mixedFolder(const std::string& out, uint64_t seed, uint64_t mb) {
  namespace fs = std::filesystem;
  orlank::bench::ContentGen g(seed);
  const uint64_t total = mb << 20;
  auto rnd = [&](uint64_t lo, uint64_t hi) { return lo + g.rng() % (hi - lo + 1); };
  const fs::path root(out);
  uint64_t made = 0, files = 0;
  auto put = [&](const fs::path& p, const std::string& data) {
    orlank::bench::writeFile(p, data);
    made += data.size();
    ++files;
  };
  put(root / "IT/logs/server.log", g.text(total / 8));
  put(root / "IT/backup/db.bak", g.office(total / 10));
  put(root / "Marketing/site-video.mp4", g.noise(total / 20));
  for (int n = 0; made < total * 88 / 100; ++n) {
    fs::path dir = root / kDocFolders[g.rng() % std::size(kDocFolders)] / std::to_string(2015 + g.rng() % 10);
    std::string name = "doc" + std::to_string(n);
    std::string data;
    switch (g.rng() % 10) {
      case 0: case 1: case 2: data = g.text(rnd(8 << 10, 600 << 10)); name += g.rng() % 2 ? ".txt" : ".eml"; break;
      case 3: case 4: case 5: data = g.office(rnd(30 << 10, 2 << 20)); name += g.rng() % 2 ? ".doc" : ".xls"; break;
      case 6: data = g.noise(rnd(50 << 10, 3 << 20)); name += ".pdf"; break;
      case 7: data = g.noise(rnd(100 << 10, 4 << 20)); name += ".jpg"; break;
      case 8: data = g.noise(rnd(20 << 10, 800 << 10)); name += ".docx"; break;
      default: data = g.text(rnd(2 << 10, 200 << 10)); name += ".csv"; break;
    }
    put(dir / name, data);
  }
  for (int n = 0; made < total; ++n) {  // many small files
    fs::path dir = root / "Email Attachments" / ("batch" + std::to_string(n / 500));
    put(dir / ("note" + std::to_string(n) + (g.rng() % 3 ? ".xml" : ".txt")), g.text(rnd(200, 16 << 10)));
  }
  std::printf("generated %llu files, %llu bytes under %s (seed %llu)\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(made), out.c_str(), static_cast<unsigned long long>(seed));
  return 0;
}

int smallFiles(const std::string& out, uint64_t seed, int64_t count) {
  namespace fs = std::filesystem;
  orlank::bench::ContentGen g(seed);
  const fs::path root(out);
  uint64_t made = 0;
  for (int64_t n = 0; n < count; ++n) {
    const int64_t folder = n / 100;
    fs::path dir = root / kDocFolders[folder % std::size(kDocFolders)] / std::to_string(2010 + folder / 5 % 15) /
                   ("Batch " + std::to_string(folder));
    char name[64];
    std::snprintf(name, sizeof name, "letter-%08lld.txt", static_cast<long long>(n));
    std::string data = g.text(100 + g.rng() % 1949);
    orlank::bench::writeFile(dir / name, data);
    made += data.size();
  }
  std::printf("generated %lld files, %llu bytes under %s (seed %llu)\n", static_cast<long long>(count),
              static_cast<unsigned long long>(made), out.c_str(), static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  uint64_t seed = 1;
  int64_t clients = 2000, total = 200000, mixedMB = 0, small = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out = argv[i + 1];
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--clients") clients = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--files") total = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--mixed-mb") mixedMB = std::strtoll(argv[i + 1], nullptr, 10);
    else if (a == "--small-files") small = std::strtoll(argv[i + 1], nullptr, 10);
  }
  if (out.empty() || clients <= 0) {
    std::fprintf(stderr, "usage: %s --out DIR [--seed N] [--clients N] [--files N]\n", argv[0]);
    return 2;
  }
  if (mixedMB > 0) return mixedFolder(out, seed, static_cast<uint64_t>(mixedMB));
  if (small > 0) return smallFiles(out, seed, small);
  Gen g{std::mt19937_64(seed)};
  g.mkdir(out);

  // Uneven clients: weights from a heavy-tailed distribution, some empty.
  std::vector<double> weight(static_cast<size_t>(clients));
  std::lognormal_distribution<double> wd(0, 1.2);
  double sum = 0;
  for (auto& w : weight) {
    w = g.next(40) == 0 ? 0 : wd(g.rng);
    sum += w;
  }
  int64_t made = 0;
  for (int64_t c = 0; c < clients; ++c) {
    char name[128];
    std::snprintf(name, sizeof name, "%s, client %05lld", kSurnames[g.next(std::size(kSurnames))],
                  static_cast<long long>(c));
    std::string client = out + "/" + name;
    if (g.next(300) == 0) client += ".";  // an unsafe client folder name
    g.mkdir(client);
    if (g.next(10) == 0) g.file(client + "/desktop.ini", 282);
    if (g.next(20) == 0) {
      g.mkdir(client + "/.git");
      for (int k = 0; k < 5; ++k) g.file(client + "/.git/obj" + std::to_string(k), 512);
    }
    int64_t n = c + 1 == clients ? total - made
                                 : static_cast<int64_t>(static_cast<double>(total) * weight[static_cast<size_t>(c)] / sum);
    if (n > total - made) n = total - made;
    // Folders: a few top-level ones, some with a year level, some deeper.
    std::vector<std::string> folders = {client};
    int tops = 1 + static_cast<int>(g.next(6));
    for (int k = 0; k < tops; ++k) {
      std::string top = client + "/" + kTopFolders[g.next(std::size(kTopFolders))];
      g.mkdir(top);
      folders.push_back(top);
      if (g.next(2) == 0) {
        for (int y = 0; y < 3; ++y) {
          std::string year = top + "/" + std::to_string(2018 + y);
          g.mkdir(year);
          folders.push_back(year);
          if (g.next(4) == 0) {
            std::string q = year + "/Q" + std::to_string(1 + g.next(4));
            g.mkdir(q);
            folders.push_back(q);
          }
        }
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      const std::string& dir = folders[g.next(folders.size())];
      int r = static_cast<int>(g.next(1000));
      std::string fname = r < 15 ? ".DS_Store" : r < 20 ? "thumbs." + std::to_string(i) + ".svdata" : g.fileName(static_cast<int>(i));
      g.file(dir + "/" + fname, g.size());
    }
    made += n;
  }
  // One file above the 2 GiB limit, sparse.
  std::string big = out + "/" + "Zz large, client 99999";
  g.mkdir(big);
  g.file(big + "/disk-image.iso", int64_t{3} << 30);
  std::printf("generated %lld files and %lld folders under %s (seed %llu)\n", static_cast<long long>(g.files),
              static_cast<long long>(g.dirs), out.c_str(), static_cast<unsigned long long>(seed));
  return 0;
}
