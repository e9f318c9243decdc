// File contents for the benchmarks' generated folders, the same for the same
// seed: plain text and mail (Zipf-distributed words, so it deflates like
// prose), office-like binary documents (records, text runs, zero padding and
// embedded noise, like legacy .doc/.xls files) and noise (already-compressed
// content: PDF, JPEG, DOCX, video).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace orlank::bench {

struct ContentGen {
  std::mt19937_64 rng;
  std::vector<std::string> vocab;
  explicit ContentGen(uint64_t seed) : rng(seed) {
    static const char* syl[] = {"an", "ber", "co", "de", "en", "fa", "ge", "hil", "in", "jo", "ka", "lu",
                                "me", "nor", "o", "pa", "qui", "re", "sa", "te", "u", "ver", "wa", "xe",
                                "y", "ze", "st", "ing", "tion", "al"};
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) w += syl[rng() % std::size(syl)];
      vocab.push_back(w);
    }
  }
  // Zipf-like word choice: a few words are frequent, most are rare.
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t i = static_cast<size_t>(std::pow(static_cast<double>(vocab.size()), u)) - 1;
    return vocab[std::min(i, vocab.size() - 1)];
  }
  std::string text(size_t n) {
    std::string s;
    s.reserve(n + 32);
    int col = 0;
    while (s.size() < n) {
      const std::string& w = word();
      s += w;
      col += static_cast<int>(w.size()) + 1;
      if (rng() % 17 == 0) s += ", ";
      if (col > 72) {
        s += rng() % 9 == 0 ? ".\n\n" : "\n";
        col = 0;
      } else {
        s += ' ';
      }
      if (rng() % 60 == 0) s += std::to_string(rng() % 100000) + ".00 EUR ";
    }
    s.resize(n);
    return s;
  }
  std::string noise(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }
  // Fixed-size records with counters and padding, text runs, and an
  // embedded picture now and then, like legacy .doc/.xls files.
  std::string office(size_t n) {
    std::string s;
    uint32_t id = static_cast<uint32_t>(rng());
    while (s.size() < n) {
      switch (rng() % 6) {
        case 0:
        case 1:
          s += text(2000 + rng() % 6000);
          break;
        case 2:
        case 3:
          for (int r = 0; r < 64; ++r) {
            char rec[64] = {};
            uint32_t v[3] = {id++, static_cast<uint32_t>(rng() % 1000), 0x00020001};
            std::memcpy(rec, v, sizeof v);
            std::snprintf(rec + 16, 40, "Cell%03u", static_cast<unsigned>(rng() % 500));
            s.append(rec, sizeof rec);
          }
          break;
        case 4:
          s.append(4096 + rng() % 4096, '\0');
          break;
        default:
          s += noise(1000 + rng() % 30000);
      }
    }
    s.resize(n);
    return s;
  }
};

// Writes data to p, making the folders above it; exits on failure.
inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::perror(p.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

}  // namespace orlank::bench
