// PutFile against the stand-in's presigned storage (and, where the stand-in
// cannot answer the way a case needs, a small scripted server).
#include "upload/upload.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/transport.h"
#include "http_helpers.h"

namespace orlank::upload {
namespace {

// Sends files with PutFile and checks the returned status, the error text and what the storage
// received. A test gets a fresh URL from NewURL, may first Arm a fault that changes the storage's
// behaviour, and reads the recorded upload back with LastUpload. Where exact answer headers or raw
// request headers matter, ScriptedStorage takes the place of the fixture's server. Source files
// live in a temporary directory that SetUp makes for each test and TearDown removes, and ScopedEnv
// puts a changed environment variable back when its scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was set but empty still fills old_, so it comes back as empty rather than
    // unset.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

// Deterministic content that shows a misplaced or repeated block.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes and the second grows by one every 4096, so block k
  // starts with the byte k mod 256: offset 0 holds 0, offset 4096 holds 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

class UploadTest : public devservice::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    agent_ = RegisterAgent(AccessToken());
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/orlank-upload-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so srv_ may still be null here.
    if (srv_) srv_->Stop();
    (void)core::RemoveAll(dir_);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test goes on with an empty URL.
  std::string NewURL() {
    auto u = srv_->PresignURL("tenant-demo", agent_, "log");
    EXPECT_TRUE(u) << (u ? "" : u.error().Message());
    return u ? *u : "";
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = core::JoinPath(dir_, name);
    EXPECT_TRUE(core::WriteFile(p, content, 0644));
    return p;
  }
  // A failed ASSERT leaves only this helper; the calling test continues without the fault.
  void Arm(const core::Json& fault) {
    auto f = devservice::Fault::FromJSON(fault);
    ASSERT_TRUE(f) << f.error().Message();
    srv_->InjectFault(*f);
  }
  // Needs at least one recorded upload, as it takes the last element of the list.
  core::Json LastUpload() { return srv_->State()["uploads"].back(); }
  // The result includes the question mark. A URL without one would make substr throw.
  static std::string Query(const std::string& url) { return url.substr(url.find('?')); }

  std::string agent_, dir_;
};

TEST_F(UploadTest, StreamsTheFileAndReportsEachByteOnce) {
  // 3 MiB plus 12345 bytes is 3158073, not a multiple of 4096, so the transfer ends in a partial
  // block.
  const std::string content = pattern((3 << 20) + 12345);
  const std::string path = File("part.bin", content);
  std::string seen;
  Options opts;
  // Appending in call order means a skipped, repeated or reordered report makes seen differ from
  // the content.
  opts.onSent = [&](std::string_view b) { seen.append(b); };
  auto st = PutFile(core::Background(), NewURL(), path, "text/plain", opts);
  ASSERT_TRUE(st) << st.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(seen == content) << "sink saw " << seen.size() << " bytes";
  auto up = LastUpload();
  EXPECT_EQ(up["status"], 200);
  EXPECT_EQ(up["content_type"], "text/plain");
  auto stored = core::ReadFile(core::JoinPath(srv_->StorageDir(), up["key"].get<std::string>()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == content);
  // The source is left as it was.
  EXPECT_TRUE(*core::ReadFile(path) == content);
}

TEST_F(UploadTest, OnlyTwoHundredTwoHundredOneAndTwoHundredFourSucceed) {
  const std::string path = File("a.txt", "hello\n");
  struct Case {
    int status;
    bool ok;
  };
  // 202 and 299 show that being in the 2xx range is not enough.
  for (Case c : {Case{200, true}, Case{201, true}, Case{204, true}, Case{202, false}, Case{299, false},
                 Case{400, false}, Case{403, false}, Case{500, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    Arm({{"kind", "put_status"}, {"status", c.status}});
    const std::string url = NewURL();
    auto st = PutFile(core::Background(), url, path, "text/plain");
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) continue;
    const core::Error& err = st.error();
    const HTTPError* he = err.As<HTTPError>();
    ASSERT_NE(he, nullptr) << err.Message();
    EXPECT_EQ(he->status, c.status);
    EXPECT_EQ(he->msg, err.Message());
    EXPECT_EQ(http::StatusOf(err), c.status);
    // An answer without a Via header still gets its field, as an empty quoted string.
    EXPECT_TRUE(core::HasPrefix(err.Message(), fmt::format("upload failed: status {}; server=\"orlank-devservice\" via=\"\" body=\"<?xml", c.status)))
        << err.Message();
    // The query holds the signing parameters, so it must not reach the error text.
    EXPECT_EQ(err.Message().find(Query(url)), std::string::npos);
  }
}

// A scripted storage that answers every PUT the same way and keeps what it saw.
struct ScriptedStorage {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  // Guards seenHeaders and seenBody, which the handler writes on a server thread while the test
  // reads them on its own.
  std::mutex mu;
  httplib::Headers seenHeaders;
  std::string seenBody;

  ScriptedStorage(int status, std::string body) {
    // Status and body are captured by value, because the constructor's parameters are gone by the
    // time a request arrives.
    srv.Put(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        seenHeaders = req.headers;
        seenBody = req.body;
      }
      res.status = status;
      res.set_header("Server", "AmazonS3");
      // The inner quotes show whether the header value is escaped when it is put into the error
      // message.
      res.set_header("Via", "1.1 proxy \"edge\"");
      res.set_content(body, "application/xml");
    });
    // Binding comes before the thread starts, so port is already set when URL is called.
    port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, hence the thread. The constructor then
    // waits until the server runs, so neither a request nor the destructor's stop can come too
    // early.
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedStorage() {
    // Stopping makes the listen call return; without it the join would wait forever.
    srv.stop();
    thread.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/bucket/a/b.zip?X-Amz-Signature=s3cr3t", port); }
};

TEST_F(UploadTest, AFailedAnswerIsQuotedUpToItsFirst2048Bytes) {
  std::string body = "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>";
  while (body.size() < 5000) body += "\"quoted\" \\ and\tmore ";
  ScriptedStorage storage(403, body);
  auto st = PutFile(core::Background(), storage.URL(), File("a.txt", "x"), "");
  ASSERT_FALSE(st);
  const HTTPError* he = st.error().As<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status, 403);
  // The limit counts raw body bytes before quoting, so the escaped text in the message is longer
  // than 2048.
  EXPECT_EQ(st.error().Message(), "upload failed: status 403; server=\"AmazonS3\" via=" +
                                      core::Quote("1.1 proxy \"edge\"") + " body=" + core::Quote(body.substr(0, 2048)));
}

TEST_F(UploadTest, AZeroLengthFileIsSentWithAnEmptyBodyAndLengthZero) {
  ScriptedStorage storage(200, "");
  auto st = PutFile(core::Background(), storage.URL(), File("empty", ""), "application/json");
  ASSERT_TRUE(st) << st.error().Message();
  std::lock_guard lk(storage.mu);
  // A missing header reads as a marker, which keeps it apart from one sent with an empty value.
  auto header = [&](const char* k) {
    auto it = storage.seenHeaders.find(k);
    return it == storage.seenHeaders.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Length"), "0");
  EXPECT_EQ(header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Expect"), "<none>");
  EXPECT_EQ(storage.seenBody, "");

  // And the stand-in stores an empty object.
  ASSERT_TRUE(PutFile(core::Background(), NewURL(), File("empty2", ""), "text/plain"));
  EXPECT_EQ(LastUpload()["size"], 0);
}

TEST_F(UploadTest, CancellingTheContextEndsATransferAtOnce) {
  // The storage takes a minute before reading the body, so the upload is
  // stuck mid-body when the cancel comes; a transfer that ignored it would
  // finish with success once the minute is over.
  Arm({{"kind", "delay"}, {"delay_ms", 60'000}, {"scope", "put"}});
  const std::string url = NewURL();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::mutex mu;
  std::condition_variable cv;
  int64_t sent = 0;
  Options opts;
  // The lock covers sent, which the canceller thread reads in its wait condition.
  opts.onSent = [&](std::string_view b) {
    std::lock_guard lk(mu);
    sent += static_cast<int64_t>(b.size());
    cv.notify_all();
  };
  // The init capture gives the thread its own copy of cancel; before C++20 a structured binding
  // cannot be captured directly.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lk(mu);
    // Waits for 1 MiB of the 32 MiB file. The condition is tested before sleeping, so progress
    // made before the wait began still counts.
    cv.wait(lk, [&] { return sent >= (1 << 20); });
    lk.unlock();
    cancel();
  });
  auto st = PutFile(ctx, url, File("big.bin", pattern(32 << 20)), "text/plain", opts);
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kCanceled)) << st.error().Message();
  EXPECT_EQ(st.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(st.error().Message(), fmt::format("Put {}: context canceled", core::Quote(RedactURL(url))));
}

TEST_F(UploadTest, AStalledTransferFailsTheAttempt) {
  Arm({{"kind", "delay"}, {"delay_ms", 60'000}, {"scope", "put"}});
  const std::string url = NewURL();
  Options opts;
  opts.stallTimeout = std::chrono::milliseconds(200);
  // Five bytes are handed over at once, so the 200 ms pass while waiting for the storage and not
  // while sending.
  auto st = PutFile(core::Background(), url, File("a.txt", "stuck"), "text/plain", opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(http::kErrStalled)) << st.error().Message();
  EXPECT_EQ(st.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(st.error().Message(), fmt::format("Put {}: no progress for 200ms", core::Quote(RedactURL(url))));
}

TEST_F(UploadTest, FailuresWithoutAnAnswerCarryNoStatusAndNoQuery) {
  // 256 KiB is four times the 65536 bytes after which the connection drops, so the body is still
  // unfinished then.
  const std::string path = File("a.txt", std::string(256 << 10, 'x'));
  // The storage drops the connection mid-body.
  Arm({{"kind", "put_drop"}, {"after_bytes", 65536}});
  std::string url = NewURL();
  auto st = PutFile(core::Background(), url, path, "text/plain");
  ASSERT_FALSE(st);
  EXPECT_FALSE(http::StatusOf(st.error()));
  EXPECT_TRUE(core::HasPrefix(st.error().Message(), "Put " + core::Quote(RedactURL(url)) + ": ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("X-Amz"), std::string::npos);

  // Nobody listens.
  url = "http://127.0.0.1:1/storage/b/k.zip?X-Amz-Signature=s3cr3t";
  st = PutFile(core::Background(), url, path, "text/plain");
  ASSERT_FALSE(st);
  EXPECT_FALSE(http::StatusOf(st.error()));
  // Scheme, host, port and path stay in the message; only the query is cut off.
  EXPECT_TRUE(core::HasPrefix(st.error().Message(), "Put \"http://127.0.0.1:1/storage/b/k.zip\": ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("s3cr3t"), std::string::npos);

  // The source is missing.
  st = PutFile(core::Background(), NewURL(), core::JoinPath(dir_, "nope"), "text/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open file: open " + core::JoinPath(dir_, "nope") + ": no such file or directory");
}

TEST_F(UploadTest, FileURLsCopyOnlyWhenAllowed) {
  const std::string src = File("m.json", "{\"a\":1}");
  // Neither parent directory exists yet, so the permitted copy has to create both.
  const std::string dst = core::JoinPath(dir_, "rehearsal", "deep", "m.json");
  struct Case {
    const char* env;
    bool copies;
  };
  // The permitted case comes last, because the refused ones check that the rehearsal directory
  // does not exist.
  for (Case c : {Case{nullptr, false}, Case{"0", false}, Case{"true", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env(kAllowFileURLsEnv, c.env);
    auto st = PutFile(core::Background(), "file://" + dst, src, "application/json");
    if (!c.copies) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrFileURLsDisabled));
      EXPECT_EQ(st.error().Message(), "file:// upload URLs are disabled");
      EXPECT_FALSE(core::Exists(core::JoinPath(dir_, "rehearsal")));
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*core::ReadFile(dst), "{\"a\":1}");
  }
  // A copy that cannot be made says where it went wrong.
  ScopedEnv env(kAllowFileURLsEnv, "1");
  // The source is a regular file, so no path below it can be created.
  auto st = PutFile(core::Background(), "file://" + core::JoinPath(src, "under-a-file"), src, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::HasPrefix(st.error().Message(), "copy to local path: ")) << st.error().Message();
  // No request reached the storage in any of this.
  EXPECT_TRUE(srv_->State()["uploads"].empty());
}

}  // namespace
}  // namespace orlank::upload
