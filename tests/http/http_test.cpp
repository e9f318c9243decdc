// The shared HTTP layer: what status classes mean, status detail through
// wrapping, and the streamed response body.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/fs.h"

#include "http/status.h"
#include "http/transport.h"

namespace orlank::http {
namespace {

TEST(StatusTest, ClassesAtTheirEdges) {
  struct Case {
    int status;
    StatusClass want;
  };
  for (Case c : {Case{99, StatusClass::Invalid}, Case{100, StatusClass::Informational},
                 Case{199, StatusClass::Informational}, Case{200, StatusClass::Success},
                 Case{299, StatusClass::Success}, Case{300, StatusClass::Redirection},
                 Case{399, StatusClass::Redirection}, Case{400, StatusClass::ClientError},
                 Case{499, StatusClass::ClientError}, Case{500, StatusClass::ServerError},
                 Case{599, StatusClass::ServerError}, Case{600, StatusClass::Invalid}, Case{0, StatusClass::Invalid}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ClassOf(c.status), c.want);
    EXPECT_EQ(IsSuccess(c.status), c.want == StatusClass::Success);
    EXPECT_EQ(IsError(c.status), c.want == StatusClass::ClientError || c.want == StatusClass::ServerError);
  }
}

TEST(StatusTest, TheStatusSurvivesWrappingAndOnlyStatusFailuresCarryOne) {
  core::Error e = core::Wrap("upload part 3", StatusError(503, "upload failed: status 503"));
  EXPECT_EQ(e.Message(), "upload part 3: upload failed: status 503");
  EXPECT_EQ(StatusOf(e), 503);
  ASSERT_NE(e.As<HTTPError>(), nullptr);
  EXPECT_EQ(e.As<HTTPError>()->msg, "upload failed: status 503");
  EXPECT_FALSE(StatusOf(core::Wrap("upload part 3", core::Error("connection reset"))));
}

TEST(TransportTest, AResponseBodyCanBeStreamedAndAborted) {
  const std::string body(1 << 20, 'b');
  httplib::Server srv;
  srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big?sig=s3cr3t";

  Transport tr;
  size_t got = 0, pieces = 0;
  Request req;
  req.method = "GET";
  req.url = url;
  req.onBody = [&](std::string_view b) {
    got += b.size();
    ++pieces;
    return true;
  };
  auto r = tr.Do(core::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, body.size());
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(r->body.empty());

  // A sink that says stop ends the transfer with an error that names the
  // URL without its query.
  req.onBody = [](std::string_view) { return false; };
  req.redactQuery = true;
  r = tr.Do(core::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/big\": ", 0), 0u)
      << r.error().Message();

  srv.stop();
  t.join();
}


// A peer that reads the request head, then `before` body bytes, answers 200
// and either swallows the rest of the body (as a proxy answering early does)
// or closes the connection.
class EarlyAnswerPeer {
 public:
  EarlyAnswerPeer(int64_t before, bool swallowRest) : before_(before), swallow_(swallowRest) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  ~EarlyAnswerPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    t_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/part.zip?X-Amz-Signature=s"; }
  int64_t bodyRead() const { return bodyRead_; }

 private:
  void serve() {
    int c = ::accept(lfd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[65536];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    int64_t got = end == std::string::npos ? 0 : static_cast<int64_t>(head.size() - end - 4);
    while (got < before_) {
      ssize_t n = ::read(c, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, before_ - got)));
      if (n <= 0) break;
      got += n;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(c, answer.data(), answer.size());
    if (swallow_) {
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += n;
    }
    bodyRead_ = got;
    ::close(c);
  }

  int64_t before_;
  bool swallow_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<int64_t> bodyRead_{0};
  std::thread t_;
};

// A 2xx counts only when it came after the last body byte went out. The body
// is larger than the socket buffers of both ends, so an early answer really
// arrives while the sender still has most of the body to write.
TEST(TransportTest, ASuccessAnsweredBeforeTheWholeBodyWentOutIsAFailureWithoutStatus) {
  constexpr int64_t kBody = 24 << 20;
  auto tmp = core::CreateTemp("", "orlank-http-test-*.bin");
  ASSERT_TRUE(tmp);
  ASSERT_EQ(::ftruncate(tmp->fd, kBody), 0);
  struct Case {
    const char* name;
    int64_t readBefore;
    bool swallowRest;
    bool wantSuccess;
  };
  for (Case c : {Case{"answered before reading any of the body, then swallowing it", 0, true, false},
                 Case{"answered before reading any of the body, then closing", 0, false, false},
                 Case{"answered after half of the body, then swallowing it", kBody / 2, true, false},
                 Case{"answered after half of the body, then closing", kBody / 2, false, false},
                 Case{"answered after the whole body", kBody, false, true}}) {
    SCOPED_TRACE(c.name);
    EarlyAnswerPeer peer(c.readBefore, c.swallowRest);
    FileBody body(tmp->fd, kBody, tmp->path);
    Request req;
    req.method = "PUT";
    req.url = peer.URL();
    req.stream = &body;
    req.redactQuery = true;
    req.stallTimeout = std::chrono::seconds(60);
    Transport tr(Transport::Options{.cookies = false});
    auto r = tr.Do(core::Background(), req);
    if (c.wantSuccess) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_FALSE(StatusOf(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("X-Amz-Signature"), std::string::npos) << r.error().Message();
    // A peer that closes may reset the connection before its answer is read;
    // either way the attempt failed. One that keeps reading is always caught
    // by the answer's timing.
    if (!c.swallowRest) continue;
    EXPECT_TRUE(r.error().Is(kErrEarlyAnswer)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("answered 200 after "), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(" of 25165824 body bytes"), std::string::npos) << r.error().Message();
  }
  (void)tmp->Close();
  (void)core::RemoveFile(tmp->path);
}

}  // namespace
}  // namespace orlank::http
