// Uploads to an S3-protocol server through SigV4-presigned URLs this test
// signs: s3rver (npm) behind the gate of tests/s3/s3_server.cjs, which checks
// each signature the way S3 does, refuses chunked PUTs and records every
// request line as it arrived.
//
// What must hold on real S3 and is checked here: the request target the
// server receives is the presigned URL's path and query byte for byte (a
// path or query the HTTP layer re-encodes or normalizes no longer matches
// its signature); every PUT states Content-Length and none is chunked; an
// expired URL is refused with 403 and the part upload renews it; each object
// reads back whole under the key the agent parses from its URL, in both
// addressing styles (path style on host "s3.localhost", virtual-hosted on
// "<bucket>.s3.localhost"; libcurl resolves *.localhost to loopback itself).
//
// Needs node and tests/s3/node_modules (scripts/install-deps.sh installs
// both); without them every case is skipped, saying which is missing, except
// where the environment sets CI: there they fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/extract_upload.h"
#include "agent/presigned_put.h"
#include "agent/upload_step.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/strings.h"
#include "core/sysio.h"
#include "http/transport.h"
#include "logging/manager.h"
#include "upload/upload.h"

extern char** environ;

namespace orlank {
namespace {

using std::chrono::system_clock;

constexpr char kBucket[] = "orlank-migrations";
// s3rver's own account; the secret is the gate's (passed in its environment).
constexpr char kAccessKey[] = "S3RVER";
constexpr char kSecret[] = "orlank-object-storage-test-secret";
constexpr char kRegion[] = "us-east-1";

// ---- SigV4 query signing, as S3 clients do it ----

// AWS's UriEncode: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX (upper
// case); "/" kept only when keepSlash (an object key in a path).
std::string uriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hex(std::string_view bytes) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string utcStamp(system_clock::time_point at, const char* format) {
  const std::time_t t = system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A presigned URL for method on host (with port) and the already encoded
// path, signed at `at` for `expires` seconds, host the only signed header.
std::string presign(std::string_view method, const std::string& host, const std::string& path,
                    system_clock::time_point at, int expires) {
  const std::string date = utcStamp(at, "%Y%m%d");
  const std::string stamp = utcStamp(at, "%Y%m%dT%H%M%SZ");
  const std::string scope = date + "/" + kRegion + "/s3/aws4_request";
  // Already in sorted order.
  const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
                            uriEncode(std::string(kAccessKey) + "/" + scope, false) + "&X-Amz-Date=" + stamp +
                            "&X-Amz-Expires=" + std::to_string(expires) + "&X-Amz-SignedHeaders=host";
  const std::string canonical =
      std::string(method) + "\n" + path + "\n" + query + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  const auto digest = core::Sha256(canonical);
  const std::string toSign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + core::HexEncode(digest);
  std::string key = hmacSha256(std::string("AWS4") + kSecret, date);
  for (std::string_view part : {std::string_view(kRegion), std::string_view("s3"), std::string_view("aws4_request")}) {
    key = hmacSha256(key, part);
  }
  return "http://" + host + path + "?" + query + "&X-Amz-Signature=" + hex(hmacSha256(key, toSign));
}

// The request target of an absolute URL: its path and query as written.
std::string target(std::string_view url) {
  const size_t start = url.find('/', url.find("://") + 3);
  return std::string(url.substr(start));
}

// ---- Addressing styles ----

struct Style {
  const char* name;
  bool pathStyle;
};
constexpr Style kPathStyle{"path style", true};
constexpr Style kVirtualHosted{"virtual-hosted", false};

// ---- The server process ----

struct Record {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFoldASCII(k, name)) return v;
    }
    return std::nullopt;
  }
};

std::optional<std::string> findOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class ObjectStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string script = ORLANK_S3_DIR "/s3_server.cjs";
    auto node = findOnPath("node");
    if (!node) {
      skip_ = "node is not on PATH (scripts/install-deps.sh installs it)";
      return;
    }
    if (!core::Exists(ORLANK_S3_DIR "/node_modules/s3rver/package.json")) {
      skip_ = "s3rver is not installed in " ORLANK_S3_DIR "/node_modules (scripts/install-deps.sh installs it)";
      return;
    }
    char tmpl[] = "/tmp/orlank-s3-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = dir_ + "/requests.jsonl";

    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{*node,     script,   "--dir",    dir_ + "/data",
                                  "--record", record_, "--bucket", kBucket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{std::string("ORLANK_S3_SECRET=") + kSecret};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, node->c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    ASSERT_EQ(rc, 0) << "spawn " << *node;

    // The first line is {"port":N}, once the server listens.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto started = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(started.is_object() && started.contains("port")) << "s3_server.cjs did not start: " << line;
    port_ = started["port"].get<int>();
  }

  static void TearDownTestSuite() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its input closes
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) (void)core::RemoveAll(dir_);
  }

  void SetUp() override {
    // CI installs the server: there a missing one is a fault, not a reason to pass over the cases.
    if (!skip_.empty() && std::getenv("CI") != nullptr) FAIL() << skip_;
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_GT(port_, 0);
  }

  static std::string host(const Style& s) {
    const std::string port = std::to_string(port_);
    return s.pathStyle ? "s3.localhost:" + port : std::string(kBucket) + ".s3.localhost:" + port;
  }
  static std::string objectPath(const Style& s, std::string_view key) {
    return (s.pathStyle ? std::string("/") + kBucket + "/" : std::string("/")) + uriEncode(key, true);
  }
  static std::string url(const Style& s, std::string_view method, std::string_view key,
                         system_clock::time_point at = system_clock::now(), int expires = 900) {
    return presign(method, host(s), objectPath(s, key), at, expires);
  }
  // Signed two hours ago for one minute.
  static std::string expiredURL(const Style& s, std::string_view key) {
    return url(s, "PUT", key, system_clock::now() - std::chrono::hours(2), 60);
  }

  std::string fixture(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(core::WriteFile(path, content, 0644));
    return path;
  }

  static std::vector<Record> records() {
    std::vector<Record> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      Record r{j["method"].get<std::string>(), j["target"].get<std::string>(), j["version"].get<std::string>(), {},
               j["status"].get<int>()};
      const auto& raw = j["headers"];
      for (size_t i = 0; i + 1 < raw.size(); i += 2) r.headers.emplace_back(raw[i].get<std::string>(), raw[i + 1].get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }
  // The requests recorded since `from` of them were.
  static std::vector<Record> recordsSince(size_t from) {
    auto all = records();
    return std::vector<Record>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  // GET through the product's transport, the URL signed like the PUT's.
  static http::Response get(const std::string& u) {
    http::Transport t(http::Transport::Options{.cookies = false});
    http::Request req;
    req.method = "GET";
    req.url = u;
    auto got = t.Do(core::Background(), req);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got ? *got : http::Response{};
  }

  static inline std::string skip_;
  static inline std::string dir_;
  static inline std::string record_;
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int port_ = 0;
};

// A key as s3rver lists it: it keeps each object as a file, so "." and ".."
// segments come back resolved (S3 itself keeps the key as sent; the PUT and
// the GET above used the key as written, and only the listing differs).
std::string asListed(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    const std::string seg(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Content whose misplaced, dropped or repeated block shows in a comparison.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096 + seed * 7) & 0xFF);
  return s;
}

// The keys S3 holds for a firm's folders: every byte a path or query
// encoder might rewrite.
struct KeyCase {
  const char* what;
  const char* key;
  size_t size;
};
const KeyCase kKeys[] = {
    {"spaces", "client files/Q1 report 2024.zip", 70'000},
    {"ampersand and equals", "Smith & Jones/a&b=c.zip", 1},
    {"plus", "plus+sign/1+1=2 +.zip", 4'096},
    {"non-ASCII", "M\xC3\xBCller \xC3\x86r\xC3\xB8/r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.zip", 1'200'000},
    {"percent signs", "100% sure/50%25 off%.zip", 0},
    {"all at once", "mixed/a b&c+d%e \xC3\xBC~_-.zip", 65'537},
    {"dot segments", "dots/./v1/../final..zip", 3'000},
};

// Both uploads of the agent, each key in both addressing styles: the manifest
// PUT (upload::PutFile) and the part PUT through the upload step, whose first
// URL has expired: the server's 403 makes it ask for a new one, at once.
TEST_F(ObjectStorageTest, ObjectsArriveUnderTheirKeysByteForByte) {
  auto ctx = core::Background();
  std::set<std::string> stored;
  unsigned seed = 0;
  for (const Style& style : {kPathStyle, kVirtualHosted}) {
    for (const auto& c : kKeys) {
      for (const std::string uploader : {"manifest", "part"}) {
        const std::string key = std::string(style.pathStyle ? "path/" : "vhost/") + uploader + "/" + c.key;
        SCOPED_TRACE(::testing::Message() << style.name << ", " << uploader << ", " << c.what << ": " << key);
        const std::string content = pattern(c.size, ++seed);
        const std::string file = fixture("upload-" + std::to_string(seed), content);
        const size_t before = records().size();

        std::vector<std::string> sent;  // every URL a PUT went to, in order
        if (uploader == "manifest") {
          sent.push_back(url(style, "PUT", key));
          auto st = upload::PutFile(ctx, sent.back(), file, "application/json");
          ASSERT_TRUE(st) << st.error().Message();
        } else {
          sent.push_back(expiredURL(style, key));
          int sleeps = 0;
          agent::UploadRun run{
              .policy = agent::kZipPartPolicy,
              .put =
                  [&](const std::string& u) {
                    return agent::PutFileToPresignedURL(ctx, u, file, agent::kPartContentType, 1, 1, "extract-1");
                  },
              .renew = [&]() -> core::Result<std::string> {
                sent.push_back(url(style, "PUT", key));
                return sent.back();
              },
              .sleep = [&](const core::ContextPtr&, core::Duration d) {
                ++sleeps;
                return d;
              },
              .attrs = {},
              .log = logging::ManagerLogger()};
          auto took = agent::RunUpload(ctx, sent.front(), run);
          ASSERT_TRUE(took) << took.error().Message();
          ASSERT_EQ(sent.size(), 2u) << "the expired URL was not renewed once";
          EXPECT_EQ(*took, sent.back());
          EXPECT_EQ(sleeps, 0) << "a renewal waits for nothing";
        }

        const auto got = recordsSince(before);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
          EXPECT_EQ(got[i].method, "PUT");
          EXPECT_EQ(got[i].target, target(sent[i])) << "the request target is not the presigned URL's";
          EXPECT_EQ(got[i].version, "1.1");
          EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(c.size));
          EXPECT_EQ(got[i].Header("Transfer-Encoding"), std::nullopt);
          EXPECT_EQ(agent::ParseUploadKeyFromPresignURL(sent[i]), key);
        }
        EXPECT_EQ(got.back().status, 200);
        if (sent.size() == 2) {
          EXPECT_EQ(got.front().status, 403) << "the server took an expired URL";
        }

        const auto back = get(url(style, "GET", key));
        EXPECT_EQ(back.status, 200);
        EXPECT_TRUE(back.body == content) << "read back " << back.body.size() << " of " << content.size()
                                          << " bytes, not the same";
        stored.insert(asListed(key));
      }
    }
  }

  // The bucket holds these keys and no other (none under a re-encoded name).
  const auto list = get(url(kPathStyle, "GET", ""));
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> listed;
  for (size_t at = 0; (at = list.body.find("<Key>", at)) != std::string::npos;) {
    const size_t end = list.body.find("</Key>", at);
    std::string k = list.body.substr(at + 5, end - at - 5);
    for (const auto& [entity, ch] : std::map<std::string, std::string>{
             {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}}) {
      for (size_t p; (p = k.find(entity)) != std::string::npos;) k.replace(p, entity.size(), ch);
    }
    listed.insert(k);
    at = end;
  }
  EXPECT_EQ(listed, stored);
}

// The server must refuse what real S3 refuses, or the test above proves
// nothing: a URL past its expiry, a signature that does not match its
// request (tampered, another key's, a path re-encoded on the way), a chunked
// body.
TEST_F(ObjectStorageTest, ServerRefusesWhatS3Refuses) {
  const std::string key = "refusals/a b+c.zip";
  const std::string file = fixture("refused", pattern(1000, 99));
  const std::string good = url(kPathStyle, "PUT", key);
  auto tampered = good;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  auto otherKey = url(kPathStyle, "PUT", "refusals/other.zip");
  otherKey.replace(otherKey.find("other.zip"), 9, uriEncode("a b+c.zip", true));
  auto spaceAsPlus = good;
  spaceAsPlus.replace(spaceAsPlus.find("%20"), 3, "+");

  struct Case {
    const char* what;
    std::string url;
    int64_t size;  // < 0: sent chunked
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"expired", expiredURL(kPathStyle, key), 1000, 403, "Request has expired"},
      {"tampered signature", tampered, 1000, 403, "SignatureDoesNotMatch"},
      {"another key's signature", otherKey, 1000, 403, "SignatureDoesNotMatch"},
      {"space re-encoded as +", spaceAsPlus, 1000, 403, "SignatureDoesNotMatch"},
      {"chunked body", good, -1, 501, "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::ScopedFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto ans = upload::Send(core::Background(), c.url, fd.Get(), c.size, file, "application/zip");
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_EQ(ans->status, c.status) << ans->body;
    EXPECT_NE(ans->body.find(c.code), std::string::npos) << ans->body;
  }
  EXPECT_EQ(get(url(kPathStyle, "GET", key)).status, 404) << "a refused PUT stored the object";
}

}  // namespace
}  // namespace orlank
