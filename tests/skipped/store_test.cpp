#include "skipped/store.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/path.h"
#include "fileops/tree_fixture.h"

namespace orlank::skipped {
namespace {

// Points the app-data folder at a fresh temporary tree for each test.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("AppData", tree.root().c_str(), 1); }
  void TearDown() override { ::unsetenv("AppData"); }
  std::string dir() const { return tree.path("OrlankFileMigration"); }
  std::string file() const { return core::JoinPath(dir(), "skipped.json"); }
  std::string content() const {
    auto d = core::ReadFile(file());
    EXPECT_TRUE(d.has_value());
    return d.value_or("");
  }
  void put(const std::string& text) const {
    ASSERT_TRUE(core::MkdirAll(dir(), 0700).has_value());
    ASSERT_TRUE(core::WriteFile(file(), text, 0600).has_value());
  }
  orlank::testing::TempTree tree;
};

const Item a{"Client A", "docs/big.iso", "file size 3000000000 bytes exceeds maximum of 2147483648 bytes", "t1"};
const Item b{"Client A", "docs/gone.txt", "file not found", "t1"};
const Item c{"Client B", "docs/gone.txt", "permission denied", "t2"};

TEST_F(RegisterTest, EmptyForms) {
  // No folder, no file.
  auto none = Load();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);  // the path's folder is made on the way
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* text : {"", "null", "[]", " [ ] "}) {
    put(text);
    auto items = Load();
    ASSERT_TRUE(items.has_value()) << text;
    EXPECT_TRUE(items->empty()) << text;
  }
}

TEST_F(RegisterTest, FormatAndRoundTrip) {
  Item odd{"Client <&>", "a/ü.txt", "reason with \"quotes\"", ""};
  ASSERT_TRUE(Replace(std::vector<Item>{a, odd}).has_value());
  EXPECT_EQ(content(),
            "[\n"
            "  {\n"
            "    \"extractId\": \"Client A\",\n"
            "    \"path\": \"docs/big.iso\",\n"
            "    \"reason\": \"file size 3000000000 bytes exceeds maximum of 2147483648 bytes\",\n"
            "    \"tenantId\": \"t1\"\n"
            "  },\n"
            "  {\n"
            "    \"extractId\": \"Client \\u003c\\u0026\\u003e\",\n"
            "    \"path\": \"a/ü.txt\",\n"
            "    \"reason\": \"reason with \\\"quotes\\\"\",\n"
            "    \"tenantId\": \"\"\n"
            "  }\n"
            "]");
  auto items = Load();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<Item>{a, odd}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : core::ReadDir(core::DirName(file())).value_or(std::vector<core::DirEntry>{})) {
    EXPECT_EQ(e.name.find(".tmp"), std::string::npos) << "left behind: " << e.name;
  }
}

TEST_F(RegisterTest, AppendKeepsOneItemPerKey) {
  ASSERT_TRUE(Append({a, b}).has_value());
  std::string before = content();
  Item again = b;
  again.reason = "another reason";
  again.tenantID = "t9";
  ASSERT_TRUE(Append({again}).has_value());
  EXPECT_EQ(content(), before);  // the existing item wins, file rewritten unchanged

  // Same path under another extract ID is another key; duplicates within the
  // new list keep their first.
  Item c2 = c;
  c2.reason = "second";
  ASSERT_TRUE(Append({c, c2}).has_value());
  auto items = Load();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<Item>{a, b, c}));

  // Letter case is part of the key.
  Item upper = a;
  upper.path = "DOCS/big.iso";
  ASSERT_TRUE(Append({upper}).has_value());
  EXPECT_EQ(Load()->size(), 4u);
}

TEST_F(RegisterTest, AppendNothingTouchesNothing) {
  ASSERT_TRUE(Append({}).has_value());
  EXPECT_FALSE(core::Exists(dir()));
}

TEST_F(RegisterTest, ReplaceAndClear) {
  ASSERT_TRUE(Append({a, b, c}).has_value());
  Item b2 = b;
  b2.reason = "dup";
  ASSERT_TRUE(Replace(std::vector<Item>{c, b, b2}).has_value());
  EXPECT_EQ(*Load(), (std::vector<Item>{c, b}));

  ASSERT_TRUE(Replace(std::vector<Item>{}).has_value());
  EXPECT_EQ(content(), "[]");

  ASSERT_TRUE(Replace(std::nullopt).has_value());
  EXPECT_EQ(content(), "null");
  auto items = Load();
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

// A register that cannot be read or decoded blocks Load and Append (the file
// stays as it was) until Replace overwrites it.
TEST_F(RegisterTest, UnreadableRegister) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{not json", ""},
      {"{\"extractId\": \"x\"}", "json: cannot unmarshal object into Go value of type []skipped.Item"},
      {"[{\"extractId\": 7}]", "json: cannot unmarshal number into Go struct field Item.extractId of type string"},
      {"[[[[[[[[[[[[]]]]]]]]]]]]", "invalid JSON: nested deeper than 8 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    put(tc.text);
    auto load = Load();
    ASSERT_FALSE(load.has_value());
    if (!tc.error.empty()) {
      EXPECT_EQ(load.error().Message(), tc.error);
    }
    auto app = Append({a});
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().Message(), load.error().Message());
    EXPECT_EQ(content(), tc.text);
  }
  ASSERT_TRUE(Replace(std::vector<Item>{a}).has_value());
  EXPECT_EQ(*Load(), std::vector<Item>{a});
}

TEST_F(RegisterTest, ItemsAreReadAndClearedPerTenant) {
  std::vector<Item> items = {
      {"c1", "a.txt", "too large", "t1"},
      {"c1", "b.txt", "unreadable", "t2"},
      {"c2", "c.txt", "too large", "t1"},
  };
  ASSERT_TRUE(Replace(items));
  EXPECT_EQ(LoadTenant("").value(), items);
  EXPECT_EQ(LoadTenant("t1").value(), (std::vector<Item>{items[0], items[2]}));
  EXPECT_TRUE(LoadTenant("T1").value().empty());  // compared exactly
  EXPECT_TRUE(LoadTenant("nobody").value().empty());

  ASSERT_TRUE(ClearTenant("t1"));
  EXPECT_EQ(LoadTenant("").value(), std::vector<Item>{items[1]});
  ASSERT_TRUE(ClearTenant(""));
  EXPECT_EQ(content(), "null");
  EXPECT_TRUE(LoadTenant("").value().empty());

  // An unreadable register is reported, and a tenant's clear leaves it alone.
  ASSERT_TRUE(core::WriteFile(file(), "[{", 0600));
  EXPECT_FALSE(LoadTenant(""));
  EXPECT_FALSE(ClearTenant("t1"));
  EXPECT_EQ(content(), "[{");
}

TEST_F(RegisterTest, RefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(core::MkdirAll(dir(), 0700).has_value());
  // A link to a device would otherwise be read forever.
  ASSERT_EQ(::symlink("/dev/zero", file().c_str()), 0);
  auto load = Load();
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().Is(core::kErrNotRegularFile)) << load.error().Message();

  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  EXPECT_FALSE(Load().has_value());

  ASSERT_EQ(::rmdir(file().c_str()), 0);
  ASSERT_EQ(::truncate(tree.file("OrlankFileMigration/skipped.json", 0).c_str(), kMaxRegisterBytes + 1), 0);
  load = Load();
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().Is(core::kErrFileTooLarge)) << load.error().Message();
}

TEST_F(RegisterTest, NoAppDataFolder) {
  ::unsetenv("AppData");
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  std::string xdg = ::getenv("XDG_CONFIG_HOME") ? ::getenv("XDG_CONFIG_HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(Load().has_value());
  EXPECT_FALSE(Append({a}).has_value());
  EXPECT_FALSE(Replace(std::nullopt).has_value());
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
}

// Concurrent appends from several extracts lose nothing: the lock makes each
// read-merge-write whole.
TEST_F(RegisterTest, ConcurrentAppends) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(Append({Item{"E" + std::to_string(t), std::to_string(i), "r", "t"}}).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Load()->size(), 40u);
}

}  // namespace
}  // namespace orlank::skipped
