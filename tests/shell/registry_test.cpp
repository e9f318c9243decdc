/*
 * Exercises the registry that maps an object name and a method name to a C++ callable and speaks
 * JSON on both sides. Bind stores lambdas or member functions, and Call converts the argument
 * array, runs the operation and answers a status with a body holding either "result" or "error".
 * The tests separate three outcomes: 200 when the operation ran, even if it failed, 400 when its
 * arguments do not fit, and 404 when the name is not bound.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlank::shell {
namespace {

using core::Json;

struct Rec {
  std::string id;
  int depth = 0;
};
// The JSON library finds this pair by argument-dependent lookup, so both functions must stay in
// the namespace of Rec.
void to_json(Json& j, const Rec& r) { j = Json{{"id", r.id}, {"depth", r.depth}}; }
void from_json(const Json& j, Rec& r) {
  // at() throws on a missing key, so an object without "depth" is rejected instead of leaving the
  // default 0 in place.
  j.at("id").get_to(r.id);
  j.at("depth").get_to(r.depth);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.Bind("Service", "EnsureRegisteredNoCtx",
             std::function<core::Result<Rec>(std::string, int)>(
                 [](std::string id, int depth) -> core::Result<Rec> {
                   // This is a failure of the operation itself, reached after the arguments have
                   // converted, so it answers 200 with an error body and not 400.
                   if (id.empty()) return core::Fail("agent id is required");
                   return Rec{id, depth};
                 }));
    reg.Bind("App", "GetAppVersion", [] { return std::string("1.5.4"); });
    // Captures this, so a test can set failClear after SetUp has bound the operation and still
    // change its answer.
    reg.Bind("App", "ClearStoredSourcePath", [this]() -> core::Status {
      ++clears;
      if (failClear) return core::Fail("save failed");
      return core::Ok();
    });
    reg.Bind("App", "Touch", [this](bool flag) { touched = flag; });
    // Mixes a user type, a list and raw JSON in one signature, to show that each parameter is
    // converted by its own type.
    reg.Bind("App", "Take", [](Rec r, std::vector<std::string> tags, Json any) {
      return Json{{"id", r.id}, {"tags", tags}, {"any", any}};
    });
    reg.Bind("App", "Count", [](uint32_t n) { return n; });
  }
  bridge::Registry reg;
  int clears = 0;
  bool failClear = false;
  bool touched = false;
};

TEST_F(RegistryTest, ResultsAndErrorsTakeTheirJsonForm) {
  struct Case {
    std::string object, method;
    Json args;
    Json want;
  };
  // The two nulls become "" and 0, so the handler runs and its own empty-id error comes back. 7.0
  // has no fractional part and therefore fits the unsigned parameter, while a method without
  // parameters takes either an empty array or null.
  std::vector<Case> cases = {
      {"Service", "EnsureRegisteredNoCtx", Json::array({"a1", 2}),
       Json{{"result", {{"id", "a1"}, {"depth", 2}}}}},
      {"Service", "EnsureRegisteredNoCtx", Json::array({"", 2}),
       Json{{"error", "agent id is required"}}},
      {"App", "GetAppVersion", Json::array(), Json{{"result", "1.5.4"}}},
      {"App", "GetAppVersion", nullptr, Json{{"result", "1.5.4"}}},
      {"App", "ClearStoredSourcePath", Json::array(), Json{{"result", nullptr}}},
      {"App", "Touch", Json::array({true}), Json{{"result", nullptr}}},
      {"App", "Take", Json::array({Json{{"id", "x"}, {"depth", 1}}, Json::array({"t"}), 3.5}),
       Json{{"result", {{"id", "x"}, {"tags", {"t"}}, {"any", 3.5}}}}},
      // null is the zero value, as the page's older callers expect.
      {"Service", "EnsureRegisteredNoCtx", Json::array({nullptr, nullptr}),
       Json{{"error", "agent id is required"}}},
      {"App", "Count", Json::array({7.0}), Json{{"result", 7}}},
  };
  for (const auto& c : cases) {
    auto r = reg.Call(c.object, c.method, c.args);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.args.dump();
  }
  // Touch answers null whatever it receives, so this flag is the proof that true reached the
  // handler.
  EXPECT_TRUE(touched);
}

TEST_F(RegistryTest, StatusFailureAnswersItsText) {
  failClear = true;
  auto r = reg.Call("App", "ClearStoredSourcePath", Json::array());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"error", "save failed"}}));
  // Ok() is false although the status is 200: callers have to look at the error, not just the HTTP
  // status.
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(clears, 1);
}

TEST_F(RegistryTest, BadArgumentsAnswer400NamingOperationAndArgument) {
  struct Case {
    std::string method;
    Json args;
    std::string want;
  };
  // The argument count is checked as well as the types, and positions in the messages start at
  // one: in ["a", "2"] the string "2" is argument 2. Strings and booleans are not coerced to
  // numbers.
  std::vector<Case> cases = {
      {"EnsureRegisteredNoCtx", Json::array({"a"}),
       "Service.EnsureRegisteredNoCtx: expects 2 arguments, got 1"},
      {"EnsureRegisteredNoCtx", Json::array({"a", 1, 2}),
       "Service.EnsureRegisteredNoCtx: expects 2 arguments, got 3"},
      {"EnsureRegisteredNoCtx", Json::array({1, 1}),
       "Service.EnsureRegisteredNoCtx: argument 1: type must be string, but is number"},
      {"EnsureRegisteredNoCtx", Json::array({"a", "2"}),
       "Service.EnsureRegisteredNoCtx: argument 2: type must be number, but is string"},
      {"EnsureRegisteredNoCtx", Json::array({"a", true}),
       "Service.EnsureRegisteredNoCtx: argument 2: type must be number, but is boolean"},
      {"EnsureRegisteredNoCtx", Json::array({"a", 1.5}),
       "Service.EnsureRegisteredNoCtx: argument 2: number 1.5 is not an integer"},
      {"EnsureRegisteredNoCtx", Json{{"id", "a"}},
       "Service.EnsureRegisteredNoCtx: arguments must be an array"},
  };
  for (const auto& c : cases) {
    auto r = reg.Call("Service", c.method, c.args);
    EXPECT_EQ(r.status, 400) << c.args.dump();
    EXPECT_EQ(r.body.value("error", ""), c.want) << c.args.dump();
  }
  auto r = reg.Call("App", "Count", Json::array({-1}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.value("error", ""), "App.Count: argument 1: number -1 must not be negative");
  // The object lacks "depth", so from_json throws inside the conversion. Just the prefix is
  // compared, which pins the operation and the argument position but not the wording after it.
  r = reg.Call("App", "Take", Json::array({Json{{"id", "x"}}, Json::array(), nullptr}));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.value("error", "").starts_with("App.Take: argument 1: ")) << r.body.dump();
}

TEST_F(RegistryTest, UnknownObjectOrMethodAnswers404) {
  EXPECT_EQ(reg.Call("Window", "GetAppVersion", Json::array()).status, 404);
  auto r = reg.Call("App", "Nope", Json::array());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.value("error", ""), "unknown method App.Nope");
  EXPECT_TRUE(reg.Has("App", "Touch"));
  // Lookup goes by the pair of names: Touch exists under App, which does not make it visible under
  // Service.
  EXPECT_FALSE(reg.Has("Service", "Touch"));
}

TEST_F(RegistryTest, ThrowingOperationAnswersAnErrorInsteadOfCrashing) {
  // The exception must be caught inside Call and turned into an error body prefixed with the
  // operation, since otherwise it would end the test here.
  reg.Bind("App", "Boom", []() -> int { throw std::runtime_error("kaput"); });
  auto r = reg.Call("App", "Boom", Json::array());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.value("error", ""), "App.Boom: kaput");
}

struct Thing {
  int base = 40;
  core::Result<int> Add(int n) { return base + n; }
  std::string Name() const { return "thing"; }
};

TEST(RegistryMembers, BindsMemberFunctions) {
  bridge::Registry reg;
  Thing t;
  // The object is bound by address, so it has to be alive whenever Call runs. Add yields 40 + 2 =
  // 42 through a Result, and Name covers a const method reached through a const pointer.
  reg.Bind("App", "Add", &t, &Thing::Add);
  reg.Bind("App", "Name", static_cast<const Thing*>(&t), &Thing::Name);
  EXPECT_EQ(reg.Call("App", "Add", Json::array({2})).body, (Json{{"result", 42}}));
  EXPECT_EQ(reg.Call("App", "Name", Json::array()).body, (Json{{"result", "thing"}}));
  // Methods lists the bare names, without the "App." prefix that the error messages use.
  EXPECT_EQ(reg.Methods("App"), (std::vector<std::string>{"Add", "Name"}));
}

}  // namespace
}  // namespace orlank::shell
