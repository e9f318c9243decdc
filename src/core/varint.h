// Unsigned variable-length numbers, the encoding of the compact file lists
// (a manifest client's files, a part's file list): seven bits a byte, low
// bits first, the top bit set on every byte but the last; at most ten bytes.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orlank::core {

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Reads a number at data[at...] and moves at past it; false when the data
// ends inside it.
inline bool GetVarint(std::string_view data, size_t& at, uint64_t& v) {
  v = 0;
  for (int shift = 0; at < data.size() && shift < 64; shift += 7) {
    const auto b = static_cast<unsigned char>(data[at++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace orlank::core
