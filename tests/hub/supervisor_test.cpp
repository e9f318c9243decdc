// The supervisor's queue, duplicate suppression, parking and start handling,
// with a recording start function and a real poller for "complete".
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "hub/supervisor.h"
#include "recorders.h"

namespace orlank::hub {
namespace {

using namespace std::chrono_literals;
using serviceapi::AgentExtract;
using serviceapi::AgentInstructionResponse;
using serviceapi::AgentStats;
using testing::EventRecorder;
using testing::LogRecorder;
using testing::WaitFor;

// A nonzero tag travels in stats.agents, which handlePolled later records, so a test can tell
// which answers the loop has handled. With tag 0 the stats stay unset and the answer is recorded
// as 0.
AgentInstructionResponse Instr(std::string action, std::optional<AgentExtract> extract = {},
                               int64_t tag = 0) {
  AgentInstructionResponse in;
  in.action = std::move(action);
  in.extract = std::move(extract);
  if (tag != 0) in.stats = AgentStats{.agents = tag};
  return in;
}

// The body is filled in whatever the status, so a case such as a manifest with status 500 shows
// that the status alone keeps the work from starting.
PollResult Polled(AgentInstructionResponse in, int status = 200) {
  PollResult p;
  p.agentID = "agent-1";
  http::Answer<AgentInstructionResponse> a;
  a.status = status;
  a.body = std::move(in);
  p.reply = std::move(a);
  return p;
}

// Records starts of the work runner; can fail them or hold them.
class FakeStarter {
 public:
  // The returned function captures this, so the FakeStarter has to outlive every supervisor that
  // was given it.
  StartOrchestratorFn Fn() {
    return [this](const core::ContextPtr&, const std::string& path,
                  const PolledInstruction& first) -> core::Status {
      std::unique_lock lk(mu_);
      // The call is recorded before the hold and the failure check, so Paths and Firsts count
      // attempts, failed ones included, and WaitCalls can see a start that is still held.
      paths_.push_back(path);
      firsts_.push_back(first);
      cv_.notify_all();
      // Waiting gives up mu_, which lets the test thread call WaitCalls, Paths or Release while a
      // start is held here.
      cv_.wait(lk, [&] { return !hold_; });
      if (failures_ > 0) {
        --failures_;
        return core::Fail("source path unreachable: " + path);
      }
      return core::Ok();
    };
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    failures_ = n;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    // One condition variable serves both the held start and WaitCalls, so every waiter is woken
    // and checks its own condition again.
    cv_.notify_all();
  }
  // Returns false when n calls have not been made within ten seconds, so a missing start fails the
  // test instead of hanging it.
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return paths_.size() >= n; });
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }
  // The instruction each start was handed, with the agent it was polled for.
  std::vector<PolledInstruction> Firsts() const {
    std::lock_guard lk(mu_);
    return firsts_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  std::vector<PolledInstruction> firsts_;
  int failures_ = 0;
  bool hold_ = false;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The one-hour interval keeps repeat polls out of a test's run time; the tests feed results in
  // through HandleInstruction. The emitter comes from events, which must therefore stay declared
  // before poller.
  SupervisorTest()
      : poller(InstructionPoller::Options{.interval = 1h, .emit = events.Emitter()}) {
    std::tie(ctx, cancel) = core::WithCancel(core::Background());
  }
  ~SupervisorTest() override {
    // The supervisor's callbacks use mu, handled and source, which are declared after sup and
    // would be destroyed before it. Resetting it here ends it while they still exist.
    sup.reset();
    cancel();
  }

  Supervisor::Options Opts(bool withStarter = true) {
    Supervisor::Options o;
    o.handlePolled = [this](const PollResult& r) {
      std::lock_guard lk(mu);
      // Records one entry per result in the order handled; a result without a reply or without
      // stats counts as 0.
      handled.push_back(r.reply && r.reply->body.stats ? r.reply->body.stats->agents : 0);
    };
    o.getSource = [this] {
      std::lock_guard lk(mu);
      return source;
    };
    o.poller = [this] { return &poller; };
    // Without a starter startFn stays empty, and a start then fails with "work runner not
    // available".
    if (withStarter) o.startFn = starter.Fn();
    o.emit = events.Emitter();
    o.loggerFn = [this] { return logs.Logger(); };
    return o;
  }
  // Each call replaces the supervisor with one that has no source path provider, so SetPath must
  // come after Make. The recorders, the starter and the handled list carry over from the old one.
  void Make(bool withStarter = true) { sup = std::make_unique<Supervisor>(Opts(withStarter)); }
  void SetPath(std::string p) {
    sup->SetSourcePathProvider([p = std::move(p)] { return p; });
  }
  // Takes the lock because getSource reads the value through the supervisor's callback, which may
  // run on another thread. It can be called before Make, since the callback reads the value at
  // each call.
  void SetSource(std::string s) {
    std::lock_guard lk(mu);
    source = std::move(s);
  }
  // Queues a tagged answer that brought no instruction (a 503, which leaves a
  // parked instruction parked) and waits until the loop handled it:
  // everything queued before it has then been processed.
  void Drain() {
    // Tags count up from 1001, so they don't collide with the small tags a test picks itself, and
    // each Drain waits for its own answer, not an earlier one. The supervisor must be running, or
    // the answer is dropped and the wait fails.
    int64_t tag = ++lastTag;
    sup->HandleInstruction(Polled(Instr("wait", {}, tag), 503));
    ASSERT_TRUE(WaitFor([&] { return Handled(tag); }));
  }
  bool Handled(int64_t tag) {
    std::lock_guard lk(mu);
    return std::find(handled.begin(), handled.end(), tag) != handled.end();
  }
  std::vector<int64_t> HandledTags() {
    std::lock_guard lk(mu);
    return handled;
  }

  core::ContextPtr ctx;
  core::CancelFunc cancel;
  EventRecorder events;
  LogRecorder logs;
  FakeStarter starter;
  InstructionPoller poller;
  std::unique_ptr<Supervisor> sup;
  std::mutex mu;
  std::vector<int64_t> handled;
  // With this source a manifest starts the work runner; with "filefolders" it does not.
  std::string source = "filecabinetcs";
  int64_t lastTag = 1000;
};

TEST(WorkKeyTest, JoinsActionExtractIDAndFiles) {
  auto manifest = Instr("manifest");
  auto extract = Instr("extract", AgentExtract{.id = "x1", .files = 10});
  // Without an extract the ID is empty and the file count is 0, which gives "manifest::0".
  EXPECT_EQ(WorkKey(&manifest), "manifest::0");
  EXPECT_EQ(WorkKey(&extract), "extract:x1:10");
  EXPECT_EQ(WorkKey(nullptr), "");
}

struct SequenceCase {
  std::string name;
  std::string source;
  std::vector<PollResult> polled;
  // The number of starts expected; since no start fails in these cases, it is also the number of
  // starting and started events.
  size_t starts;
};

// CTest lists a case by its name, not by its bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class SupervisorSequenceTest : public SupervisorTest,
                               public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SupervisorSequenceTest, StartsTheWorkRunnerOncePerPieceOfWork) {
  const auto& c = GetParam();
  SetSource(c.source);
  Make();
  SetPath("/data/clients");
  sup->Start(ctx);
  // The longest case queues five results and Drain adds a sixth, which stays within the eight the
  // queue holds, so none is dropped even if the loop is slow.
  for (const auto& r : c.polled) sup->HandleInstruction(r);
  Drain();

  // The extra one is Drain's own answer. Duplicates, error statuses and undecodable bodies are
  // counted too, because reply handling comes regardless of whether work starts.
  EXPECT_EQ(HandledTags().size(), c.polled.size() + 1) << "every result reaches the reply handling";
  auto paths = starter.Paths();
  EXPECT_EQ(paths.size(), c.starts);
  for (const auto& p : paths) EXPECT_EQ(p, "/data/clients");
  EXPECT_EQ(events.Count("agent:orchestrator:starting"), c.starts);
  EXPECT_EQ(events.Count("agent:orchestrator:started"), c.starts);
}

const auto kManifest = Polled(Instr("manifest"));
const auto kExtract10 = Polled(Instr("extract", AgentExtract{.id = "x1", .files = 10}));
// Same extract ID as kExtract10 but another file count, so the keys are extract:x1:10 and
// extract:x1:12 and the second is new work, not a duplicate.
const auto kExtract12 = Polled(Instr("extract", AgentExtract{.id = "x1", .files = 12}));

// Status 200 and a complete manifest body, so the decoding error is the one thing that can stop
// the start.
PollResult Failed() {
  PollResult p = Polled(Instr("manifest"));
  p.reply->bodyErr = core::Error("unexpected end of JSON input");
  return p;
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores. The folder source holds back manifests but not extracts, hence 0 starts in one case
// and 1 or 2 in the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorSequenceTest,
    ::testing::Values(
        SequenceCase{"FiveManifestsForACabinet", "filecabinetcs",
                     {kManifest, kManifest, kManifest, kManifest, kManifest}, 1},
        SequenceCase{"FiveManifestsForFolders", "filefolders",
                     {kManifest, kManifest, kManifest, kManifest, kManifest}, 0},
        SequenceCase{"ExtractRepeated", "filefolders", {kExtract10, kExtract10, kExtract10}, 1},
        SequenceCase{"ExtractWithChangedFileCount", "filefolders", {kExtract10, kExtract12}, 2},
        SequenceCase{"Wait", "filecabinetcs", {Polled(Instr("wait")), Polled(Instr("wait"))}, 0},
        SequenceCase{"NonSuccessStatus", "filecabinetcs",
                     {Polled(Instr("manifest"), 500), Polled(Instr("extract"), 404)}, 0},
        SequenceCase{"DecodingError", "filecabinetcs", {Failed()}, 0}),
    [](const auto& info) { return info.param.name; });

// The work key checked for duplicates is the key of the instruction the run
// is handed: each start carries the polled instruction it claimed.
TEST_F(SupervisorTest, EachStartIsHandedTheInstructionItClaimed) {
  SetSource("filecabinetcs");
  Make();
  SetPath("/data/clients");
  sup->Start(ctx);
  // Four results give three starts: the second kExtract10 has the same key as the one just
  // started.
  for (const auto& r : {kManifest, kExtract10, kExtract10, kExtract12}) sup->HandleInstruction(r);
  Drain();
  std::vector<std::string> keys;
  for (const auto& f : starter.Firsts()) {
    EXPECT_EQ(f.agentID, "agent-1");
    keys.push_back(WorkKey(&f.instruction));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest::0", "extract:x1:10", "extract:x1:12"}));
}

TEST_F(SupervisorTest, FolderSourceLeavesTheManifestStartToTheFrontend) {
  SetSource("filefolders");
  Make();
  SetPath("/data/clients");
  sup->Start(ctx);
  // Three identical manifests must leave a single log line, so the skip is not reported again at
  // each poll.
  for (int i = 0; i < 3; ++i) sup->HandleInstruction(kManifest);
  Drain();
  EXPECT_EQ(logs.Count({"level=INFO",
                        "supervisor: manifest auto-start skipped; frontend will start orchestrator",
                        "source=filefolders"}),
            1u);
  EXPECT_TRUE(starter.Paths().empty());
}

TEST_F(SupervisorTest, ParkedInstructionStartsWhenAFolderBecomesKnown) {
  // No SetPath follows, so the supervisor knows no source path and has to park the extract.
  Make();
  sup->Start(ctx);
  sup->HandleInstruction(kExtract10);
  Drain();

  auto blocked = events.Named("agent:blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(core::Marshal(blocked[0].arg),
            R"({"action":"extract","extractID":"x1","reason":"missing_source_path"})");
  EXPECT_EQ(logs.Count({"supervisor: handleWork blocked \u2014 no source path", "extractID=x1"}),
            1u);
  EXPECT_TRUE(starter.Paths().empty());

  // What the service's SetSourcePathProvider does: set the provider, then PathAvailable.
  SetPath("/data/clients");
  // The start is checked right after this call without a Drain, so PathAvailable has to finish it
  // before returning.
  sup->PathAvailable();
  EXPECT_EQ(starter.Paths(), std::vector<std::string>{"/data/clients"}) << "no poll needed";
  auto started = events.Named("agent:orchestrator:started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(core::Marshal(started[0].arg), R"({"action":"extract","extractID":"x1"})");
  // The parked instruction itself is handed down, with the agent it was polled for.
  auto firsts = starter.Firsts();
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(firsts[0].agentID, "agent-1");
  EXPECT_EQ(WorkKey(&firsts[0].instruction), "extract:x1:10");

  // Acted on: no longer parked, and the same work polled again is a duplicate.
  sup->PathAvailable();
  sup->HandleInstruction(kExtract10);
  Drain();
  EXPECT_EQ(starter.Paths().size(), 1u);
}

TEST_F(SupervisorTest, ParkedManifestIsRetriedByTheNextPollOnceAFolderIsKnown) {
  Make();
  sup->Start(ctx);
  sup->HandleInstruction(kManifest);
  Drain();
  EXPECT_EQ(logs.Count({"supervisor: handleManifest blocked \u2014 no source path",
                        "action=manifest"}),
            1u);
  EXPECT_EQ(core::Marshal(events.Named("agent:blocked").at(0).arg),
            R"({"action":"manifest","extractID":"","reason":"missing_source_path"})");

  // PathAvailable is not called here, so the start has to come from the repeated manifest. Parking
  // must therefore not leave its key behind as already started.
  SetPath("/cabinet");
  sup->HandleInstruction(kManifest);  // the service repeats it until it is done
  Drain();
  EXPECT_EQ(starter.Paths(), std::vector<std::string>{"/cabinet"});
}

// Once the service answers with something else, the parked work is its no
// longer: it must not start when a folder becomes known. A poll that brought
// no instruction says nothing and keeps it parked.
TEST_F(SupervisorTest, ParkedWorkIsDroppedOnceTheServiceAnswersOtherwise) {
  struct Case {
    const char* name;
    PollResult next;
    std::string starts;  // the work key started once the folder is known ("" for none)
  };
  const std::vector<Case> cases = {
      {"wait", Polled(Instr("wait")), ""},
      {"complete", Polled(Instr("complete")), ""},
      {"other work, parked in its place", Polled(Instr("extract", AgentExtract{.id = "x2", .files = 3})),
       "extract:x2:3"},
      {"no answer", PollResult{.agentID = "agent-1", .reply = core::Fail("connection refused")}, "extract:x1:10"},
      {"an answer without an instruction", Polled(Instr("wait"), 503), "extract:x1:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starter and the event recorder are shared by all the cases, so each case compares
    // against the counts it began with.
    const size_t started = starter.Firsts().size();
    const size_t blocked = events.Count("agent:blocked");
    Make();
    sup->Start(ctx);
    sup->HandleInstruction(kExtract10);
    sup->HandleInstruction(c.next);
    Drain();
    // At least one more, not exactly one, because the case with other work can report a second
    // blocked instruction.
    ASSERT_GE(events.Count("agent:blocked"), blocked + 1) << "the extract was parked";
    SetPath("/data/clients");
    sup->PathAvailable();
    auto firsts = starter.Firsts();
    std::vector<std::string> keys;
    for (size_t i = started; i < firsts.size(); ++i) keys.push_back(WorkKey(&firsts[i].instruction));
    EXPECT_EQ(keys, c.starts.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.starts});
    sup->Stop();
  }
}

TEST_F(SupervisorTest, FailedStartIsTriedAgainOnTheNextPoll) {
  Make(/*withStarter=*/false);  // no work runner yet
  SetPath("/data/clients");
  sup->Start(ctx);
  sup->HandleInstruction(kExtract10);
  sup->HandleInstruction(kExtract10);
  Drain();

  auto failed = events.Named("agent:orchestrator:start_failed");
  ASSERT_EQ(failed.size(), 2u) << "the old key came back, so the repeat is not a duplicate";
  EXPECT_EQ(core::Marshal(failed[0].arg),
            R"({"action":"extract","error":"work runner not available","extractID":"x1"})");
  EXPECT_EQ(events.Count("agent:orchestrator:started"), 0u);
  EXPECT_EQ(logs.Count({"level=WARN", "supervisor: start orchestrator failed",
                        "error=\"work runner not available\"", "extractID=x1"}),
            2u);
}

TEST_F(SupervisorTest, FailedStartRestoresThePreviousKey) {
  Make();
  SetPath("/data/clients");
  sup->Start(ctx);
  sup->HandleInstruction(kExtract10);  // starts; lastKey = extract:x1:10
  // The first start must be over before FailNext, or it could use up the failure meant for the
  // second.
  Drain();
  starter.FailNext(1);
  sup->HandleInstruction(kExtract12);  // fails; lastKey back to extract:x1:10
  sup->HandleInstruction(kExtract10);  // still a duplicate
  sup->HandleInstruction(kExtract12);  // tried again, succeeds
  Drain();
  // Three attempts: extract:x1:10, the failed extract:x1:12 and its retry. The repeated kExtract10
  // adds none.
  EXPECT_EQ(starter.Paths().size(), 3u);
  EXPECT_EQ(events.Count("agent:orchestrator:start_failed"), 1u);
  EXPECT_EQ(events.Count("agent:orchestrator:started"), 2u);
}

TEST_F(SupervisorTest, LastKeyIsForgottenWhenARunEndsAndOnRestart) {
  Make();
  SetPath("/cabinet");
  sup->Start(ctx);
  sup->HandleInstruction(kManifest);
  Drain();
  // Without this the second manifest would have the key manifest::0 again and be taken for a
  // duplicate. The Drain before it makes sure the first start has set the key by then.
  sup->ClearLastKey();  // the run ended
  sup->HandleInstruction(kManifest);
  Drain();
  EXPECT_EQ(starter.Paths().size(), 2u);

  // No ClearLastKey this time, so the third start shows that stopping and starting again forgets
  // the key as well.
  sup->Stop();
  sup->Start(ctx);
  sup->HandleInstruction(kManifest);
  Drain();
  EXPECT_EQ(starter.Paths().size(), 3u);
}

TEST_F(SupervisorTest, CompleteStopsThePollerOnly) {
  // The poller has to be running first, so that gi:stopped and the cleared next poll time can be
  // put down to the supervisor.
  poller.Start(ctx, [](const core::ContextPtr&, const std::string&) { return PollResult{}; },
               [] { return std::string("agent-1"); }, [](const PollResult&) {});
  Make();
  SetPath("/cabinet");
  sup->Start(ctx);
  sup->HandleInstruction(Polled(Instr("complete")));
  // This passes only if the supervisor's loop still handles results after "complete", which is the
  // "only" in the test's name.
  Drain();

  EXPECT_EQ(logs.Count({"level=INFO", "supervisor: stopping poller", "action=complete"}), 1u);
  EXPECT_EQ(events.Count("gi:stopped"), 1u);
  EXPECT_EQ(poller.NextFire(), core::WallTime{});
  EXPECT_TRUE(starter.Paths().empty());
}

TEST_F(SupervisorTest, ResultsAreDroppedWhileNotRunning) {
  Make();
  SetPath("/cabinet");
  sup->HandleInstruction(kManifest);
  sup->Start(ctx);
  Drain();
  // Had the early manifest been kept, a 0 would stand before Drain's tag.
  EXPECT_EQ(HandledTags(), std::vector<int64_t>{lastTag}) << "the early result never arrived";
  sup->Stop();
  sup->HandleInstruction(kManifest);
  // Drain can't be used here: with the supervisor stopped, its answer would be dropped too.
  EXPECT_TRUE(starter.Paths().empty());
}

TEST_F(SupervisorTest, NinthResultDuringASlowStartIsDropped) {
  Make();
  SetPath("/cabinet");
  sup->Start(ctx);
  starter.Hold();
  sup->HandleInstruction(kManifest);
  // Once the start is under way the manifest has left the queue, so all eight places are free for
  // the tags below.
  ASSERT_TRUE(starter.WaitCalls(1));  // the loop is now busy

  // Tags 1 to 8 fill the queue and 9 finds no room, so it is dropped.
  for (int64_t tag = 1; tag <= 9; ++tag) sup->HandleInstruction(Polled(Instr("wait", {}, tag)));
  starter.Release();
  // Nine entries are the manifest's 0 and tags 1 to 8. Waiting for them empties the queue first;
  // otherwise Drain's answer could be dropped as well.
  ASSERT_TRUE(WaitFor([&] { return HandledTags().size() >= 9; }));
  Drain();  // the queue had room again: this one arrives

  EXPECT_EQ(HandledTags(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, lastTag}));
}

TEST_F(SupervisorTest, ConcurrentHandlingOfTheSameParkedWorkStartsOnce) {
  Make();
  sup->Start(ctx);
  sup->HandleInstruction(kExtract10);
  Drain();
  SetPath("/data/clients");

  std::vector<std::thread> callers;
  // These calls race with the loop handling the four queued repeats below, so whichever comes
  // first must claim the parked extract before the others look at it. Exactly one start may
  // result.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { sup->PathAvailable(); });
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { sup->HandleInstruction(kExtract10); });
  for (auto& t : callers) t.join();
  Drain();
  EXPECT_EQ(starter.Paths().size(), 1u);
}

}  // namespace
}  // namespace orlank::hub
