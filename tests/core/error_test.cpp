/*
 * Checks that an error keeps its identity and typed details while text is wrapped around it: a
 * sentinel is matched by mark and not by wording, a detail is fetched back by its type, and a
 * Result holds either a value or such an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace orlank::core {
namespace {

const Sentinel kMarker{"MARKER"};
struct HTTPStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  Error base = Error(kMarker).WithDetail(HTTPStatus{503});
  // Each Wrap puts its text in front, so the outermost step reads first: "write part: MARKER"
  // becomes "encode manifest: write part: MARKER".
  Error wrapped = Wrap("encode manifest", Wrap("write part", base));
  EXPECT_EQ(wrapped.Message(), "encode manifest: write part: MARKER");
  EXPECT_TRUE(wrapped.Is(kMarker));
  ASSERT_NE(wrapped.As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPStatus>()->code, 503);
  // Asking for a type that was not attached gives null, so callers test the pointer before they
  // use it.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_FALSE(Error("MARKER").Is(kMarker)) << "same text is not the same sentinel";
}

TEST(ErrorTest, MarkedErrorKeepsItsText) {
  Error e = Error("agent gone").Marked(kMarker);
  EXPECT_EQ(e.Message(), "agent gone");
  EXPECT_TRUE(e.Is(kMarker));
}

TEST(ErrorTest, PathErrorReadsLikeTheOS) {
  Error e = PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  ASSERT_NE(e.As<ErrnoDetail>(), nullptr);
  EXPECT_EQ(e.As<ErrnoDetail>()->code, ENOENT);
  EXPECT_EQ(fmt::format("failed: {}", e), "failed: open /x: no such file or directory");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Failf("bad {}", 1); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad 1");
}

}  // namespace
}  // namespace orlank::core
