// The transport's contract on both systems (libcurl on Linux, WinHTTP on
// Windows), against a loopback server: methods and bodies, headers as given,
// redirects returned, the cookie jar, streamed bodies, the three ways a
// request ends early (its Context, its time limit, a stall) and the limit of
// an answer's size.
#include "http/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/sysio.h"

namespace orlank::http {
namespace {

class TransportContract : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request& r, httplib::Response& res) {
      res.set_header("X-Echo", r.get_header_value("X-Test"));
      res.set_content("hi " + r.get_header_value("Cookie"), "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& r, httplib::Response& res) {
      res.status = 201;
      res.set_content(r.method + ":" + r.body + ":" + r.get_header_value("Content-Length"),
                      "text/plain");
    });
    srv_.Put("/echo", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(r.method + ":" + std::to_string(r.body.size()) + ":" + r.body.substr(0, 4),
                      "text/plain");
    });
    srv_.Patch("/echo", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(r.method + ":" + r.body, "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 302);
    });
    srv_.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=abc; Path=/");
      res.set_content("set", "text/plain");
    });
    srv_.Get(R"(/asis/.*)", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(r.target, "text/plain");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    // n bytes, of known length or (chunked) of unknown length.
    auto big = [](const httplib::Request& r, httplib::Response& res) {
      const size_t n = std::stoul(r.get_param_value("n"));
      if (r.get_param_value("chunked") != "1") {
        res.set_content(std::string(n, 'b'), "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink& sink) {
        const std::string piece(std::min<size_t>(n - offset, 64 * 1024), 'b');
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
        if (offset + piece.size() == n) sink.done();
        return true;
      });
    };
    srv_.Get("/big", big);
    srv_.Post("/big", big);
    // Pooled connections would hold the server's stop for its keep-alive time.
    srv_.set_keep_alive_timeout(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    release();
    srv_.stop();
    thread_.join();
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Request req(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.url = url(path);
    return r;
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(TransportContract, MethodsBodiesAndHeaders) {
  Transport tr;
  auto get = req("GET", "/hello");
  get.headers = {{"X-Test", "value 1"}};
  auto r = tr.Do(core::Background(), get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->Header("x-echo"), "value 1");
  EXPECT_EQ(r->body, "hi ");

  auto post = req("POST", "/echo");
  post.body = "a=1";
  r = tr.Do(core::Background(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:a=1:3");

  // An empty PATCH still says how long its body is.
  r = tr.Do(core::Background(), req("PATCH", "/echo"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "PATCH:");

  r = tr.Do(core::Background(), req("GET", "/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

#ifndef _WIN32
// A presigned URL's signature covers its path and query as written: nothing
// is normalized or escaped again on the way (libcurl drops dot segments
// unless told not to). WinHTTP's side is not covered here yet.
TEST_F(TransportContract, TheRequestTargetIsSentAsWritten) {
  Transport tr;
  const std::string target = "/asis/a/./b/../c%2Fd%20e+f%25?k=a+b%2B&x=%C3%BC&y=./..";
  auto r = tr.Do(core::Background(), req("GET", target));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, target);
}
#endif

TEST_F(TransportContract, RedirectsComeBackAndCookiesAreKept) {
  Transport tr;
  auto r = tr.Do(core::Background(), req("GET", "/redirect"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/hello");

  ASSERT_TRUE(tr.Do(core::Background(), req("GET", "/cookie")));
  r = tr.Do(core::Background(), req("GET", "/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi sid=abc");

  Transport noJar(Transport::Options{.cookies = false});
  ASSERT_TRUE(noJar.Do(core::Background(), req("GET", "/cookie")));
  r = noJar.Do(core::Background(), req("GET", "/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi ");
}

// Of known length (Content-Length) and of unknown length (sent chunked).
TEST_F(TransportContract, AFileIsStreamedAndEachByteReportedOnce) {
  auto tmp = core::CreateTemp("", "orlank-body-*");
  ASSERT_TRUE(tmp);
  const std::string content = std::string(700 * 1024, 'z') + "tail";
  ASSERT_EQ(core::sys::Write(tmp->fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  Transport tr;
  for (int64_t announced : {static_cast<int64_t>(content.size()), int64_t{-1}}) {
    SCOPED_TRACE(announced);
#ifdef _WIN32
    // Wine's WinHTTP adds "Content-Length: 0" beside "Transfer-Encoding:
    // chunked" for a PUT, which Windows does not (README, "What Wine cannot
    // show").
    if (announced < 0 && GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) continue;
#endif
    FileBody body(tmp->fd, announced, tmp->path);
    auto put = req("PUT", "/echo");
    put.stream = &body;
    size_t sent = 0;
    put.onSent = [&](std::string_view b) { sent += b.size(); };
    auto r = tr.Do(core::Background(), put);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "PUT:" + std::to_string(content.size()) + ":zzzz");
    EXPECT_EQ(sent, content.size());
  }
  ASSERT_TRUE(tmp->Close());
  (void)core::RemoveFile(tmp->path);
}

// A peer that answers more than the request takes is cut off with an error
// that names the URL without its query, whether the answer is collected or
// handed to onBody; the transport serves the next request as before.
TEST_F(TransportContract, AnAnswerOverItsLimitIsRefused) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* name;
    int64_t limit;  // -1: the request's default
    int64_t size;
    bool chunked;
    bool sink;
    const char* refusal;  // "" when the answer is taken
  };
  const Case cases[] = {
      {"default limit, exactly reached", -1, 8 * kMiB, false, false, ""},
      {"default limit, one byte over", -1, 8 * kMiB + 1, false, false, "exceeds 8 MiB"},
      {"default limit, over without a length", -1, 9 * kMiB, true, false, "exceeds 8 MiB"},
      {"own limit, handed to onBody", 4096, 4097, false, true, "exceeds 4 KiB"},
      {"own limit, odd size", 1000, 1500, true, false, "exceeds 1000 bytes"},
      {"no limit", 0, 9 * kMiB, true, true, ""},
  };
  Transport tr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = "?n=" + std::to_string(c.size) + "&chunked=" + (c.chunked ? "1" : "0") + "&sig=s3cr3t";
    auto get = req("GET", "/big" + query);
    if (c.limit >= 0) get.maxAnswerBytes = c.limit;
    int64_t handed = 0;
    if (c.sink) {
      get.onBody = [&](std::string_view b) {
        handed += static_cast<int64_t>(b.size());
        return true;
      };
    }
    auto r = tr.Do(core::Background(), get);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(c.sink ? handed : static_cast<int64_t>(r->body.size()), c.size);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrAnswerTooLarge)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "answer from " + url("/big") + " " + c.refusal);
    if (c.limit > 0) {
      EXPECT_LE(handed, c.limit);
    }
  }
  // The limit holds for any method's answer, and the refused transfer left
  // nothing behind for the next request.
  auto post = req("POST", "/big?n=2048&chunked=0");
  post.body = "x";
  post.maxAnswerBytes = 2047;
  auto r = tr.Do(core::Background(), post);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrAnswerTooLarge)) << r.error().Message();
  r = tr.Do(core::Background(), req("GET", "/hello"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "hi ");
}

TEST_F(TransportContract, ContextTimeLimitAndStallEndARequest) {
  Transport tr;
  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::thread canceller([&, c = cancel] { c(); });
    auto r = tr.Do(ctx, req("GET", "/hold"));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::kCanceled)) << r.error().Message();
  }
  {
    auto hold = req("GET", "/hold");
    hold.timeout = std::chrono::milliseconds(300);
    auto r = tr.Do(core::Background(), hold);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::kDeadlineExceeded)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("Client.Timeout exceeded"), std::string::npos)
        << r.error().Message();
  }
  {
    auto hold = req("GET", "/hold");
    hold.stallTimeout = std::chrono::milliseconds(300);
    auto r = tr.Do(core::Background(), hold);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrStalled)) << r.error().Message();
  }
  release();
}

}  // namespace
}  // namespace orlank::http
