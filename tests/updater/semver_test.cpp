// Semantic-version precedence: the ordering examples of Semantic Versioning
// 2.0.0, the shorthands, build metadata and invalid versions.
#include "updater/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlank::updater::semver {
namespace {

TEST(SemverTest, ChainsSortInOrder) {
  // Each list is strictly ascending; every pair is checked both ways.
  const std::vector<std::vector<const char*>> chains = {
      {"v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta", "v1.0.0-beta", "v1.0.0-beta.2", "v1.0.0-beta.11",
       "v1.0.0-rc.1", "v1.0.0"},
      {"v1.0.0", "v2.0.0", "v2.1.0", "v2.1.1"},
      {"v0.0.1", "v0.1.0", "v1.0.0"},
      // Numbers compare by value, not text, at any length.
      {"v1.9.0", "v1.10.0", "v1.100.0", "v99999999999999999999.0.0", "v100000000000000000000.0.0"},
      // Numeric identifiers sort before alphanumeric ones; alphanumerics in ASCII order.
      {"v1.0.0-1", "v1.0.0-2", "v1.0.0-10", "v1.0.0--", "v1.0.0-1a", "v1.0.0-A", "v1.0.0-a"},
      {"v1.5.4-rc.1", "v1.5.4", "v1.5.5-beta", "v1.6.0"},
      // Invalid sorts below every valid version.
      {"latest", "v0.0.0-0"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      for (size_t j = 0; j < chain.size(); ++j) {
        const int want = i < j ? -1 : (i > j ? 1 : 0);
        EXPECT_EQ(Compare(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
      }
    }
  }
}

TEST(SemverTest, EqualPrecedence) {
  const std::vector<std::pair<const char*, const char*>> equal = {
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"v1.0.0+build.1", "v1.0.0"},
      {"v1.0.0+build.1", "v1.0.0+other.007"},
      {"v1.0.0-rc.1+b", "v1.0.0-rc.1"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(Compare(a, b), 0) << a << " vs " << b;
    EXPECT_EQ(Compare(b, a), 0) << b << " vs " << a;
  }
  // Two invalid versions are equal whatever they say.
  EXPECT_EQ(Compare("latest", "vnext"), 0);
  EXPECT_EQ(Compare("", "1.0.0"), 0);
}

TEST(SemverTest, Validity) {
  struct Case {
    const char* v;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"v1.2.3", true},
      {"v1", true},
      {"v1.2", true},
      {"v0.0.0", true},
      {"v1.2.3-alpha.1", true},
      {"v1.2.3-0.3.7", true},
      {"v1.2.3-x.7.z.92", true},
      {"v1.2.3-x-y-z.--", true},
      {"v1.2.3+20130313144700", true},
      {"v1.2.3-beta+exp.sha.5114f85", true},
      {"v1.2.3+001", true},  // leading zeros are allowed in build metadata
      {"1.2.3", false},      // the leading "v" is the caller's to add
      {"V1.2.3", false},
      {"v", false},
      {"", false},
      {"latest", false},
      {"v01.2.3", false},
      {"v1.02.3", false},
      {"v1.2.03", false},
      {"v1.2.3-01", false},  // numeric pre-release identifier with a leading zero
      {"v1.2.3-", false},
      {"v1.2.3-a..b", false},
      {"v1.2.3-a_b", false},
      {"v1.2.3+", false},
      {"v1.2.3+a..b", false},
      {"v1.2-pre", false},  // shorthands take no pre-release
      {"v1+build", false},
      {"v1.2.3.4", false},
      {"v1.2.", false},
      {"v1.2.3 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValid(c.v), c.valid) << '"' << c.v << '"';
  }
}

}  // namespace
}  // namespace orlank::updater::semver
