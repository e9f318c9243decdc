// Guarded emission, the progress payload and CoerceString.
#include "shellutil/emit.h"

#include <gtest/gtest.h>

#include <limits>

#include "logging/logger.h"
#include "progress/payload.h"
#include "utils/coerce.h"

namespace orlank {
namespace {

class CaptureSink : public logging::Sink {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

TEST(SafeEmitTest, GuardPaths) {
  auto sink = std::make_shared<CaptureSink>();
  logging::Logger saved = logging::Default();
  logging::SetDefault(logging::Logger(std::make_shared<logging::TextHandler>(sink)));

  int calls = 0;
  shellutil::Emitter counting = [&](const core::ContextPtr&, const std::string&,
                                    const shellutil::EventArgs&) { ++calls; };
  auto [cancelled, cancel] = core::WithCancel(core::Background());
  cancel();

  shellutil::SafeEmitWith(nullptr, counting, "a:nil_ctx");
  shellutil::SafeEmitWith(cancelled, counting, "a:cancelled");
  shellutil::SafeEmitWith(core::Background(), nullptr, "a:nil_emitter");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sink->text, "") << "debug lines are below the threshold";

  shellutil::SafeEmitWith(core::Background(), counting, "a:ok", {core::Json("x")});
  EXPECT_EQ(calls, 1);

  shellutil::Emitter throwing = [](const core::ContextPtr&, const std::string&,
                                   const shellutil::EventArgs&) {
    throw std::runtime_error("emitter broke");
  };
  shellutil::SafeEmitWith(core::Background(), throwing, "agent:progress");
  EXPECT_NE(sink->text.find("level=WARN msg=\"SafeEmit recovered from panic\" event=agent:progress "
                            "panic=\"emitter broke\""),
            std::string::npos)
      << sink->text;
  logging::SetDefault(saved);
}

TEST(ProgressPayloadTest, OmitsZeroKeys) {
  progress::Payload p;
  p.stage = progress::kStageUpload;
  p.step = 2;
  p.steps = 4;
  EXPECT_EQ(core::Marshal(p.ToJSON()), R"({"stage":"upload","step":2,"steps":4})");
  p.part = 1;
  p.partTotal = 3;
  p.message = "Uploading";
  p.extractID = "e1";
  p.bytes = 10;
  p.total = 20;
  EXPECT_EQ(core::Marshal(p.ToJSON()),
            R"({"stage":"upload","step":2,"steps":4,"part":1,"partTotal":3,"message":"Uploading",)"
            R"("extractId":"e1","bytes":10,"total":20})");

  std::vector<core::Json> seen;
  progress::PackageEmitter() = [&](const core::ContextPtr&, const std::string& name,
                                   const shellutil::EventArgs& args) {
    EXPECT_EQ(name, "agent:progress");
    seen = args;
  };
  progress::Emit(core::Background(), p);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["extractId"], "e1");
}

TEST(CoerceStringTest, Table) {
  struct Case {
    core::Json in;
    std::string want;
  };
  const Case cases[] = {
      {core::Json(), ""},
      {core::Json("42"), "42"},
      {core::Json(42), "42"},
      {core::Json(-42), "-42"},
      {core::Json(42.0), "42"},
      {core::Json(12345.0), "12345"},
      {core::Json(0.5), "0.5"},
      {core::Json(12.5), "12.5"},
      {core::Json(1e21), "1e+21"},
      // The general form switches to an exponent from 1e+06 and below 1e-04.
      {core::Json(1234567.5), "1.2345675e+06"},
      {core::Json(-1234567.5), "-1.2345675e+06"},
      {core::Json(1e19), "1e+19"},
      {core::Json(123456.5), "123456.5"},
      {core::Json(999999.5), "999999.5"},
      {core::Json(0.0001), "0.0001"},
      {core::Json(0.00001), "1e-05"},
      {core::Json(0.000123), "0.000123"},
      {core::Json(1.5e-10), "1.5e-10"},
      {core::Json(1e300), "1e+300"},
      {core::Json(0.1), "0.1"},
      {core::Json(std::numeric_limits<double>::infinity() * -1), "-Inf"},
      {core::Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {core::Json(std::numeric_limits<double>::infinity()), "+Inf"},
      {core::Json(true), ""},
      {core::Json::object(), ""},
      {core::Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CoerceString(c.in), c.want) << c.in.dump();
  auto parsed = core::ParseJSON(R"({"tenant_id": 12345})");
  EXPECT_EQ(utils::CoerceString((*parsed)["tenant_id"]), "12345");
}

}  // namespace
}  // namespace orlank
