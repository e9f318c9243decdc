// The records as the service speaks them: key names, field order, keys left
// out when empty, and lenient decoding.
#include <gtest/gtest.h>

#include "serviceapi/records.h"

namespace orlank::serviceapi {
namespace {

// Compares whole strings, so a changed key order, an extra key or a stray space fails just as a
// wrong value does.
TEST(RecordsTest, EncodeInFieldOrderLeavingOutEmptyFields) {
  struct Case {
    std::string name;
    // Each record is converted to JSON as the table is built; only the text form is produced in
    // the loop.
    core::Json value;
    std::string want;
  };
  AgentInstructionResponse full;
  full.action = "extract";
  full.componentLocation = "C:/cabinet";
  full.extract = AgentExtract{"e1", 3};
  // Five different numbers, so that two swapped keys would show.
  full.stats = AgentStats{1, 2, 3, 4, 5};
  // The last member is unset and its key must vanish from wait_info, while the false before it
  // must still be written.
  full.waitInfo = AgentWaitInfo{true, false, 7, std::nullopt};
  full.intermediaryDepth = 2;
  // The three unset optionals leave no key behind, but the depth is a plain number and is written
  // even when it is 0.
  RegisterAgentResponse reg{"a1", "filefolders", "manifest", std::nullopt, std::nullopt, std::nullopt, 0};
  const std::vector<Case> cases = {
      {"instruction, all fields", full,
       R"({"action":"extract","component_location":"C:/cabinet","extract":{"id":"e1","files":3},)"
       R"("stats":{"agents":1,"folders_done":2,"files_done":3,"folders_todo":4,"files_todo":5},)"
       R"("wait_info":{"manifest_building":true,"manifest_processing":false,"manifest_folders_processed":7},)"
       R"("intermediary_depth":2})"},
      {"instruction, bare", AgentInstructionResponse{"wait", {}, {}, {}, {}, 0},
       R"({"action":"wait","intermediary_depth":0})"},
      {"registration", reg, R"({"agent_id":"a1","source":"filefolders","action":"manifest","intermediary_depth":0})"},
      {"patch completed", PatchAgentRequest{"completed", "", ""}, R"({"status":"completed"})"},
      {"patch uploaded", PatchAgentRequest{"uploaded", "", "k/1.zip"}, R"({"status":"uploaded","upload_key":"k/1.zip"})"},
      {"presign", PresignURLResponse{"https://s/u?a=1&b=2"}, R"({"url":"https://s/u?a=1\u0026b=2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Marshal(c.value), c.want) << c.name;
}

// A null counts as a missing key, an unknown key is skipped, and a whole number written as 3.0 is
// taken as 3.
TEST(RecordsTest, DecodeIsLenientAboutMissingAndUnknownKeys) {
  auto j = core::ParseJSON(
      R"({"action":"wait","wait_info":{"manifest_processing":true,"manifest_entries_processed":12},)"
      R"("component_location":null,"extract":null,"future_key":{"x":1},"intermediary_depth":3.0})");
  ASSERT_TRUE(j);
  auto got = j->get<AgentInstructionResponse>();
  EXPECT_EQ(got.action, "wait");
  ASSERT_TRUE(got.waitInfo.has_value());
  EXPECT_TRUE(got.waitInfo->manifestProcessing);
  // A count that was not sent stays unset, so it can be told from a count of zero.
  EXPECT_FALSE(got.waitInfo->manifestFoldersProcessed.has_value());
  EXPECT_EQ(got.waitInfo->manifestEntriesProcessed, 12);
  EXPECT_FALSE(got.componentLocation.has_value());
  EXPECT_FALSE(got.extract.has_value());
  EXPECT_EQ(got.intermediaryDepth, 3);
}

// Each text is valid JSON, so ParseJSON succeeds and the refusal has to come from the conversion
// to the record. 1.5 is refused where 3.0 passes above, because it has a fraction.
TEST(RecordsTest, DecodeRefusesWrongTypes) {
  for (const char* text : {R"({"action":1})", R"({"extract":{"files":"many"}})", R"({"intermediary_depth":1.5})",
                           R"({"stats":[]})", R"([])"}) {
    auto j = core::ParseJSON(text);
    ASSERT_TRUE(j);
    EXPECT_THROW((void)j->get<AgentInstructionResponse>(), core::Json::exception) << text;
  }
}

// The complaint names the field, so that the agent can tell the service what
// was wrong; counts the window could not show exactly are refused, not
// rounded or wrapped into negative numbers.
TEST(RecordsTest, InstructionComplaintsNameTheFieldAndCountsStayInTheWindowsRange) {
  struct Case {
    const char* text;
    std::string complaint;  // "" when accepted
  };
  // The upper limit is 2^53 = 9007199254740992, up to which a double holds every whole number. The
  // table takes that value and refuses the next one. 18446744073709551615 is 2^64 - 1, which would
  // turn into -1 if it were forced into a signed 64-bit count.
  const std::vector<Case> cases = {
      {R"({"extract":{"id":5}})", "type must be string, but is number (key extract.id)"},
      {R"({"extract":{"files":1.5}})", "number 1.5 is not an integer (key extract.files)"},
      {R"({"extract":{"files":"7"}})", "type must be number, but is string (key extract.files)"},
      {R"({"extract":{"files":-1}})", "number -1 is out of range (key extract.files)"},
      {R"({"extract":{"files":9007199254740993}})", "number 9007199254740993 is out of range (key extract.files)"},
      {R"({"extract":{"files":18446744073709551615}})",
       "number 18446744073709551615 is out of range (key extract.files)"},
      {R"({"extract":{"files":1e300}})", "number 1e+300 is out of range (key extract.files)"},
      {R"({"extract":{"files":9007199254740992}})", ""},
      {R"({"extract":{"files":3.0}})", ""},
      {R"({"action":true})", "type must be string, but is boolean (key action)"},
      {R"({"stats":{"files_done":0.5}})", "number 0.5 is not an integer (key stats.files_done)"},
      {R"({"wait_info":{"manifest_building":"yes"}})", "type must be boolean, but is string (key wait_info.manifest_building)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = core::ParseJSON(c.text);
    ASSERT_TRUE(j);
    try {
      auto in = j->get<AgentInstructionResponse>();
      // Reaching this line means the record was accepted, so the case must expect no complaint;
      // the handler below checks the opposite. Together they catch a wrong outcome either way.
      EXPECT_EQ(c.complaint, "");
      if (in.extract) {
        EXPECT_GE(in.extract->files, 0);
      }
    } catch (const core::Json::type_error& e) {
      // Only type_error is caught, so a refusal thrown as another type leaves the test body and
      // fails it.
      EXPECT_NE(c.complaint, "");
      // Only the end is compared, because the JSON library puts its own prefix with an error
      // number in front of the message.
      EXPECT_TRUE(std::string(e.what()).ends_with(c.complaint)) << e.what();
    }
  }
}

}  // namespace
}  // namespace orlank::serviceapi
