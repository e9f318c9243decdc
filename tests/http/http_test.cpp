// The shared HTTP layer: what status classes mean, status detail through
// wrapping, and the streamed response body.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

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
  EXPECT_EQ(e.As<HTTPError>()->Msg, "upload failed: status 503");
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

}  // namespace
}  // namespace orlank::http
