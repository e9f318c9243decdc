/*
 * Checks escaping, query strings and URL parsing against fixed tables, then changes a parsed URL
 * and writes it out again. The parser splits text into decoded and raw parts, and String has to
 * escape them again on the way out.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace orlank::core {
namespace {

TEST(UrlTest, EscapingModes) {
  struct Case {
    std::string in, query, path, fragment;
  };
  // A blank is "+" in a query and "%20" elsewhere. The path form keeps & and = but escapes / and
  // ?, since it stands for one segment; the fragment form keeps all four.
  const Case cases[] = {
      {"a b", "a+b", "a%20b", "a%20b"},
      {"a&b=c", "a%26b%3Dc", "a&b=c", "a&b=c"},
      {"/x?y", "%2Fx%3Fy", "%2Fx%3Fy", "/x?y"},
      {"-_.~", "-_.~", "-_.~", "-_.~"},
      {"!()*", "%21%28%29%2A", "%21%28%29%2A", "!()*"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9", "caf%C3%A9"},
      {"#%", "%23%25", "%23%25", "%23%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(FragmentEscape(c.in), c.fragment) << c.in;
  }
}

TEST(UrlTest, UnescapeAndQueries) {
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_FALSE(QueryUnescape("%zz"));
  EXPECT_FALSE(QueryUnescape("%4"));

  Values v = ParseQuery("code=c1&state=s1&code=c2&empty=&flag");
  EXPECT_EQ(v.Get("code"), "c1") << "the first value counts";
  EXPECT_EQ(v.All().at("code").size(), 2u);
  EXPECT_EQ(v.Get("missing"), "");
  // Get answers "" for a missing key, so Has is what shows that a key without "=" is present.
  EXPECT_TRUE(v.Has("flag"));

  Values enc{{"z", {"1 2"}}, {"a", {"x&y"}}};
  // Pairs come out in key order, not in the order given.
  EXPECT_EQ(enc.Encode(), "a=x%26y&z=1+2");
}

TEST(UrlTest, ParseTable) {
  struct Case {
    std::string raw, scheme, host, path, query;
  };
  // Schemes are lowered, paths decoded and queries left raw. A drive letter reads as a scheme, so
  // "C:/not/a/url" parses with scheme "c".
  const Case cases[] = {
      {"https://h.example:8443/app?x=1#f", "https", "h.example:8443", "/app", "x=1"},
      {"ORLANK-File-Migration-Agent://auth-response?code=c&state=s", "orlank-file-migration-agent",
       "auth-response", "", "code=c&state=s"},
      {"http://127.0.0.1:1234", "http", "127.0.0.1:1234", "", ""},
      {"/api/cme/agents?type=dms", "", "", "/api/cme/agents", "type=dms"},
      {"C:/not/a/url", "c", "", "/not/a/url", ""},
      {"file%20name.txt", "", "", "file name.txt", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->rawQuery, c.query) << c.raw;
  }
  // In turn: a broken escape, a port that is no number, a control character and an empty scheme.
  for (const char* bad : {"http://h/%zz", "http://h:port/", "a\nb", ":nope"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(UrlTest, HostPortAndPathReplacement) {
  auto u = ParseURL("https://svc.example:8443/app/base?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "svc.example");
  EXPECT_EQ(u->Port(), "8443");
  // WithPath drops the old query along with the path.
  EXPECT_EQ(u->WithPath("/wg/token").String(), "https://svc.example:8443/wg/token");
  URL v = u->WithPath("/");
  v.fragment = "/login?redirect_url=a b";
  v.hasFragment = true;
  EXPECT_EQ(v.String(), "https://svc.example:8443/#/login?redirect_url=a%20b");
}

}  // namespace
}  // namespace orlank::core
