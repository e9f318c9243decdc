// The zip writer against another reader: arbitrary names, sizes and contents
// packed into a part read back with minizip, entry by entry, identical; and
// the stand-in's checker accepts the part.

#include <minizip/unzip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/fs.h"
#include "core/utf8.h"
#include "devservice/zip_check.h"
#include "fuzz_check.h"
#include "zipwriter/writer.h"

namespace {

namespace fs = std::filesystem;

const std::string& workDir() {
  static std::string* dir = new std::string(ScratchDir("zipwriter"));
  return *dir;
}

struct Entry {
  std::string name, content;
};

// A name the writer's callers can give: a relative path of clean elements
// under the client folder, no NUL.
std::string entryName(std::string raw) {
  std::string out = "Client/";
  std::string element;
  auto flush = [&] {
    if (!element.empty() && element != "." && element != "..") out += element + "/";
    element.clear();
  };
  for (char c : raw) {
    if (c == '/' || c == '\\') flush();
    else if (c != '\0') element += c;
  }
  flush();
  out.pop_back();
  return out == "Client" ? "Client/empty" : out;
}

std::vector<Entry> readBack(const std::string& path) {
  std::vector<Entry> out;
  unzFile uf = unzOpen64(path.c_str());
  FUZZ_CHECK(uf != nullptr, "minizip opens the part");
  for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
    unz_file_info64 info{};
    std::vector<char> name(70000);
    FUZZ_CHECK(unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) == UNZ_OK,
               "minizip reads an entry's header");
    Entry e{std::string(name.data(), info.size_filename), ""};
    FUZZ_CHECK(unzOpenCurrentFile(uf) == UNZ_OK, "minizip opens an entry");
    char buf[8192];
    for (int n; (n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0;) e.content.append(buf, static_cast<size_t>(n));
    FUZZ_CHECK(unzCloseCurrentFile(uf) == UNZ_OK, "an entry's CRC matches");
    out.push_back(std::move(e));
  }
  unzClose(uf);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zipwriter = orlank::zipwriter;
  FuzzedDataProvider in(data, size);
  const int level = in.ConsumeIntegralInRange(0, 9);
  std::vector<Entry> want;
  std::vector<zipwriter::Method> methods;
  std::set<std::string> names;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    std::string name = entryName(in.ConsumeRandomLengthString(120));
    const bool deflated = in.ConsumeBool();
    // Now and then a long run, so blocks of the writer's size are crossed.
    std::string content = in.ConsumeRandomLengthString(4096);
    if (in.ConsumeBool()) content.append(static_cast<size_t>(in.ConsumeIntegralInRange(0, 200000)), 'x');
    if (!names.insert(name).second) continue;
    want.push_back({std::move(name), std::move(content)});
    methods.push_back(deflated ? zipwriter::Method::Deflated : zipwriter::Method::Stored);
  }

  // A part holds at least one file (minizip, like other readers, refuses
  // an archive of none).
  if (want.empty()) return 0;
  const std::string& dir = workDir();
  const std::string part = dir + "/part.zip";
  zipwriter::WriterOptions opts;
  opts.level = level;
  opts.blockSize = zipwriter::kMinBlockSize;
  auto w = zipwriter::Writer::Open(part, opts);
  FUZZ_CHECK(w.has_value(), "the part opens");
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string src = dir + "/source";
    FUZZ_CHECK(orlank::core::WriteFile(src, want[i].content, 0600).has_value(), "the source file can be written");
    FUZZ_CHECK((*w)->AddFile(want[i].name, src, methods[i]).has_value(), "the writer adds the entry");
  }
  FUZZ_CHECK((*w)->Close().has_value(), "the part closes");

  const auto got = readBack(part);
  FUZZ_CHECK(got.size() == want.size(), "every entry is read back");
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(got[i].name == want[i].name, "an entry's name reads back");
    FUZZ_CHECK(got[i].content == want[i].content, "an entry's content reads back");
  }
  // The checker wants UTF-8 names, as the service does; the scan refuses
  // other names before they reach a part.
  bool utf8 = true;
  for (const auto& e : want) utf8 = utf8 && orlank::core::ValidUTF8(e.name);
  auto verdict = orlank::devservice::VerifyZipFile(part, "Client");
  if (utf8 && !verdict.ok) std::fprintf(stderr, "checker: %s\n", verdict.problem.c_str());
  FUZZ_CHECK(!utf8 || verdict.ok, "the stand-in's checker accepts the part");
  return 0;
}
