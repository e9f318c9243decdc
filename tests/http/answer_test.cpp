// What each kind of request makes of each answer's status: the one table the
// poller, registration, the instruction client, uploads and the update check
// all read. A changed rule shows up here as one changed letter.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "http/answer.h"

namespace orlank::http {
namespace {

constexpr int kProbes[] = {0, 199, 200, 201, 202, 204, 299, 302, 400, 401, 403, 404, 409, 410, 499, 500, 503, 600};

AnswerKind kindOf(char c) {
  switch (c) {
    case 'U': return AnswerKind::Usable;
    case 'N': return AnswerKind::NoContent;
    case 'C': return AnswerKind::Conflict;
    case 'L': return AnswerKind::RegistrationLost;
    case 'S': return AnswerKind::SignInLost;
    case 'R': return AnswerKind::Refused;
    case 'T': return AnswerKind::Retry;
    default: return AnswerKind::Failed;
  }
}

TEST(ClassifyTest, EachRequestKindJudgesEachStatusByItsOwnRule) {
  struct Row {
    RequestKind kind;
    const char* want;  // one letter per probe status, see kindOf
  };
  // clang-format off
  const Row rows[] = {
    //                                    0  199 200 201 202 204 299 302 400 401 403 404 409 410 499 500 503 600
    {RequestKind::Instruction,          "F   F   U   U   U   U   U   F   F   L   F   L   F   F   F   F   F   F"},
    {RequestKind::WorkInstruction,      "F   F   U   U   U   N   U   F   F   L   F   L   F   F   F   F   F   F"},
    {RequestKind::StatusUpdate,         "F   F   U   U   U   N   U   F   F   L   F   L   F   F   F   F   F   F"},
    {RequestKind::UploadURL,            "F   F   U   U   U   U   U   F   F   L   F   L   F   F   F   F   F   F"},
    {RequestKind::AgentList,            "F   F   U   U   U   U   U   F   F   F   F   N   F   F   F   F   F   F"},
    {RequestKind::Registration,         "F   F   U   U   U   U   U   F   F   F   F   F   C   F   F   F   F   F"},
    {RequestKind::RegistrationCheck,    "F   F   U   U   U   U   U   F   F   F   F   L   F   L   F   F   F   F"},
    {RequestKind::Unregistration,       "F   F   U   F   F   U   F   F   F   F   F   F   F   F   F   F   F   F"},
    {RequestKind::TokenRefresh,         "F   F   U   U   U   U   U   F   S   S   F   F   F   F   F   F   F   F"},
    {RequestKind::CodeExchange,         "F   F   U   U   U   U   U   F   F   F   F   F   F   F   F   F   F   F"},
    {RequestKind::CurrentUser,          "F   F   U   U   U   U   U   F   F   S   F   F   F   F   F   F   F   F"},
    {RequestKind::FilePut,              "F   F   U   U   F   U   F   F   R   F   R   F   F   F   F   T   T   T"},
    {RequestKind::UpdateManifest,       "F   F   U   F   F   F   F   F   F   F   F   F   F   F   F   F   F   F"},
  };
  // clang-format on
  for (const Row& row : rows) {
    std::istringstream letters(row.want);
    std::vector<char> want;
    for (char c; letters >> c;) want.push_back(c);
    ASSERT_EQ(want.size(), std::size(kProbes)) << NameOf(row.kind);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(NameOf(Classify(row.kind, kProbes[i])), NameOf(kindOf(want[i])))
          << NameOf(row.kind) << " answered " << kProbes[i];
    }
  }
}


// A 401 the client could not renew is about the sign-in, for every kind of
// request: the registration a 401 would otherwise prove lost stands.
TEST(ClassifyTest, AnUnrenewed401IsALostSignInForEveryKind) {
  for (RequestKind kind : {RequestKind::Instruction, RequestKind::WorkInstruction, RequestKind::StatusUpdate,
                           RequestKind::UploadURL, RequestKind::AgentList, RequestKind::CurrentUser}) {
    Answer<std::string> a;
    a.status = 401;
    a.unrenewed = true;
    EXPECT_EQ(Classify(kind, a), AnswerKind::SignInLost) << NameOf(kind);
    a.unrenewed = false;
    EXPECT_EQ(Classify(kind, a), Classify(kind, 401)) << NameOf(kind);
    a.status = 404;
    a.unrenewed = true;  // only a 401 is renewed; the mark says nothing of others
    EXPECT_EQ(Classify(kind, a), Classify(kind, 404)) << NameOf(kind);
  }
}
TEST(ClassifyTest, OnlyUsableAndNoContentMeanTheRequestGotThrough) {
  for (AnswerKind k : {AnswerKind::Usable, AnswerKind::NoContent}) EXPECT_TRUE(Succeeded(k)) << NameOf(k);
  for (AnswerKind k : {AnswerKind::Conflict, AnswerKind::RegistrationLost, AnswerKind::SignInLost,
                       AnswerKind::Refused, AnswerKind::Retry, AnswerKind::Failed}) {
    EXPECT_FALSE(Succeeded(k)) << NameOf(k);
  }
}

TEST(AnswerTest, HeadersAreFoundWhateverTheirCase) {
  Answer<std::string> a;
  a.headers = {{"Content-Type", "application/json"}, {"Via", "1.1 a"}, {"via", "1.1 b"}};
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.Header("VIA"), "1.1 a");  // the first of several
  EXPECT_EQ(a.Header("Server"), "");
}

}  // namespace
}  // namespace orlank::http
