// What the pipelines share: the PATCH wrapper that publishes the service's
// statistics, the extract-completed event and the step numbering of extract
// progress (all through the run's event sink), and the table that picks a
// source kind's pipelines.
#include "agent/pipeline_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "agent/chunk.h"
#include "agent/cabinet_extract.h"
#include "agent/cabinet_manifest.h"
#include "agent/events.h"
#include "agent/upload_step.h"
#include "fakes.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

using testing::instr;

// A sink of its own, to tell its events from the window's.
struct SinkRecorder {
  EventSink Sink() {
    return EventSink([this](const core::ContextPtr&, const std::string& name, const shellutil::EventArgs& args) {
      std::lock_guard lk(mu);
      events.push_back({name, args.empty() ? core::Json() : args.front()});
    });
  }
  std::vector<testing::Event> Named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<testing::Event> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<testing::Event> events;
};

TEST(PipelineSharedTest, PatchAgentPublishesStatisticsOnlyWhenTheAnswerHasThem) {
  testing::Capture cap;
  SinkRecorder rec;
  auto svc = std::make_shared<testing::FakeService>();
  Instruction withStats = instr("wait");
  withStats.stats = serviceapi::AgentStats{1, 2, 3, 4, 5};
  svc->patchAnswers = {{withStats}, {instr("wait")}, {core::Fail(core::Error("boom"))}};
  const auto ctx = core::Background();
  const auto sink = rec.Sink();
  ASSERT_TRUE(PatchAgentWith(ctx, sink, svc.get(), "agent-1", "uploaded", "", "k").value());
  ASSERT_TRUE(PatchAgentWith(ctx, sink, svc.get(), "agent-1", "uploaded", "", "k").value());
  EXPECT_FALSE(PatchAgentWith(ctx, sink, svc.get(), "agent-1", "uploaded", "", "k"));
  auto stats = rec.Named(shellutil::kEventAgentStats);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].arg["files_todo"], 5);
  // The sink it was handed is the only one.
  EXPECT_TRUE(cap.Events().empty());

  auto r = PatchAgentWith(ctx, sink, nullptr, "agent-1", "uploaded", "", "k");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(PipelineSharedTest, ExtractCompletedNeedsAnIDAndAContext) {
  SinkRecorder rec;
  const auto sink = rec.Sink();
  sink.ExtractCompleted(core::Background(), "", 5);
  sink.ExtractCompleted(nullptr, "Acme", 5);
  sink.ExtractCompleted(core::Background(), "Acme", 0);
  sink.ExtractCompleted(core::Background(), "Beta", -1);
  auto ev = rec.Named(kEventExtractCompleted);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].arg, (core::Json{{"id", "Acme"}, {"files", 0}}));
  EXPECT_EQ(ev[1].arg, (core::Json{{"id", "Beta"}}));
}

TEST(PipelineSharedTest, TheDefaultSinkIsTheWindowsAndDropsEventsOfAStoppedRun) {
  testing::Capture cap;
  EventSink window;
  progress::Payload p;
  p.stage = progress::kStageUpload;
  p.step = 1;
  p.steps = 4;
  window.Emit(core::Background(), shellutil::kEventAgentError, {"boom"});
  window.Progress(core::Background(), p);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  window.Emit(ctx, shellutil::kEventAgentError, {"after the stop"});
  window.Progress(ctx, p);
  auto ev = cap.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "agent:error");
  EXPECT_EQ(ev[1].name, "agent:progress");
  EXPECT_EQ(ev[1].arg["stage"], "upload");
}

TEST(ExtractStepTest, StepsOfAnExtract) {
  struct Case {
    int part;
    std::string stage;
    int total, step, steps;
  };
  std::vector<Case> cases = {
      {0, "prepare", 0, 1, 4},  {1, "finalize", 1, 4, 4}, {1, "presign", 1, 2, 4}, {2, "zip", 3, 4, 10},
      {2, "presign", 3, 5, 10}, {2, "upload", 3, 6, 10},  {2, "finalize", 3, 10, 10}, {5, "zip", 3, 10, 10},
      {3, "Upload", 3, 7, 10},
  };
  for (const auto& c : cases) {
    auto [step, steps] = ExtractStep(c.part, c.stage, c.total);
    EXPECT_EQ(step, c.step) << c.part << " " << c.stage << " " << c.total;
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(PipelineTableTest, EachKindGetsItsRowAndAnyOtherTheFolderPipelines) {
  struct Case {
    std::string kind;
    bool cabinet;
    std::string componentLocation;
    std::string sourcePath;  // the coordinator's
  };
  const std::vector<Case> cases = {
      {"filecabinetcs", true, "/cabinet", "/cabinet"},
      {"filecabinetcs", true, "", "/start"},
      {"FileCabinetCS", false, "/cabinet", "/start"},
      {"", false, "/cabinet", "/start"},
      {"local", false, "", "/start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.componentLocation);
    const PipelineRow& row = PipelinesFor(c.kind);
    EXPECT_EQ(SourcePathFor(row, "/start", c.componentLocation), c.sourcePath);
    PipelineDeps deps;
    deps.tenantID = "tenant-1";
    Pipelines p = row.make(deps);
    ASSERT_TRUE(p.manifest);
    ASSERT_TRUE(p.extract);
    EXPECT_EQ(dynamic_cast<CabinetManifestRunner*>(p.manifest.get()) != nullptr, c.cabinet);
    EXPECT_EQ(dynamic_cast<CabinetExtractPipeline*>(p.extract.get()) != nullptr, c.cabinet);
    EXPECT_EQ(dynamic_cast<FolderManifestRunner*>(p.manifest.get()) != nullptr, !c.cabinet);
    EXPECT_EQ(dynamic_cast<FolderExtractPipeline*>(p.extract.get()) != nullptr, !c.cabinet);
  }
  // One row per kind: a second row of the same kind would never be reached.
  std::set<std::string_view> kinds;
  for (const auto& row : PipelineTable()) EXPECT_TRUE(kinds.insert(row.sourceKind).second) << row.sourceKind;
}

}  // namespace
}  // namespace orlank::agent
