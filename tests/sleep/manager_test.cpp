// The keep-awake manager against a fake logind on a private bus: the lock it
// asks for, one lock however often it is asked, the release reaching logind,
// and a clear error wherever logind cannot be reached.
#include "sleep/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "sleep/fake_logind.h"

namespace orlank::sleep {
namespace {

using testing::FakeLogind;
using testing::PrivateBus;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string daemon = testing::FindDBusDaemon();
    if (daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto bus = PrivateBus::Start(daemon);
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto fake = FakeLogind::Start(bus_->Address());
    ASSERT_TRUE(fake) << fake.error().Message();
    logind_ = std::move(*fake);
  }

  Manager::Options opts() const {
    Manager::Options o;
    o.systemBusAddress = bus_->Address();
    return o;
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLogind> logind_;
};

TEST_F(LogindTest, OneLockPerRequestReleasedByClosingIt) {
  Manager m(opts());
  EXPECT_FALSE(m.IsActive());

  // Nothing to release: logind is not asked.
  ASSERT_TRUE(m.AllowSleep());
  EXPECT_TRUE(logind_->Calls().empty());

  ASSERT_TRUE(m.PreventSleep());
  EXPECT_TRUE(m.IsActive());
  ASSERT_TRUE(m.PreventSleep());
  auto calls = logind_->Calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].what, "sleep:idle");
  EXPECT_EQ(calls[0].who, "Orlank File Migration Agent");
  EXPECT_EQ(calls[0].why, "Migration in progress");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_FALSE(logind_->Released(0));

  ASSERT_TRUE(m.AllowSleep());
  EXPECT_FALSE(m.IsActive());
  EXPECT_TRUE(logind_->WaitReleased(0));
  ASSERT_TRUE(m.AllowSleep());

  // A new request takes a new lock.
  ASSERT_TRUE(m.PreventSleep());
  EXPECT_EQ(logind_->Calls().size(), 2U);
  EXPECT_FALSE(logind_->Released(1));
  ASSERT_TRUE(m.AllowSleep());
  EXPECT_TRUE(logind_->WaitReleased(1));
}

TEST_F(LogindTest, RefusedLockLeavesManagerInactiveAndRetryable) {
  Manager m(opts());
  logind_->FailNext("org.freedesktop.DBus.Error.AccessDenied", "Permission denied to block sleep");
  auto st = m.PreventSleep();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "logind Inhibit: Permission denied to block sleep");
  EXPECT_FALSE(m.IsActive());
  ASSERT_TRUE(m.AllowSleep());  // nothing held, nothing to do

  ASSERT_TRUE(m.PreventSleep());
  EXPECT_TRUE(m.IsActive());
  EXPECT_EQ(logind_->Calls().size(), 2U);
}

TEST_F(LogindTest, DestroyingTheManagerReleasesItsLock) {
  {
    Manager m(opts());
    ASSERT_TRUE(m.PreventSleep());
  }
  EXPECT_TRUE(logind_->WaitReleased(0));
}

TEST_F(LogindTest, OverlappingRequestsTakeOneLock) {
  Manager m(opts());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(m.PreventSleep()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(logind_->Calls().size(), 1U);
  ASSERT_TRUE(m.AllowSleep());
  EXPECT_TRUE(logind_->WaitReleased(0));
}

TEST_F(LogindTest, DefaultBusComesFromTheEnvironment) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
  Manager m;
  ASSERT_TRUE(m.PreventSleep());
  EXPECT_EQ(logind_->Calls().size(), 1U);
  ASSERT_TRUE(m.AllowSleep());
  EXPECT_TRUE(logind_->WaitReleased(0));
}

// Containers and CI machines: no bus, or a bus without logind. PreventSleep
// fails with a text that says what is missing, and the manager stays usable.
TEST(NoLogindTest, PreventSleepFailsClearly) {
  const std::string missingSocket = "unix:path=/nonexistent/orlank-test/system_bus_socket";
  struct Case {
    const char* name;
    bool busWithoutLogind;  // a private bus nobody serves logind on
    bool viaEnvironment;    // DBUS_SYSTEM_BUS_ADDRESS instead of the option
    std::string want;       // the error's whole text, or its prefix when it ends with "…"
  };
  const std::vector<Case> cases = {
      {"no socket", false, false, "connect to system bus: no such file or directory"},
      {"no socket via environment", false, true, "connect to system bus: no such file or directory"},
      {"bus without logind", true, false, "logind Inhibit: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PrivateBus> bus;
    std::string address = missingSocket;
    if (c.busWithoutLogind) {
      const std::string daemon = testing::FindDBusDaemon();
      if (daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
      auto b = PrivateBus::Start(daemon);
      ASSERT_TRUE(b) << b.error().Message();
      bus = std::move(*b);
      address = bus->Address();
    }
    std::optional<ScopedEnv> env;
    if (c.viaEnvironment) env.emplace("DBUS_SYSTEM_BUS_ADDRESS", address);
    Manager::Options o;
    if (!c.viaEnvironment) o.systemBusAddress = address;
    Manager m(o);

    auto st = m.PreventSleep();
    ASSERT_FALSE(st);
    const std::string text = st.error().Message();
    if (c.want.ends_with("…")) {
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_NE(text.find("org.freedesktop.login1"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_FALSE(m.IsActive());
    EXPECT_TRUE(m.AllowSleep());
  }
}

}  // namespace
}  // namespace orlank::sleep
