// The settings file on real folders: format, load rules and the shared record.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core/fs.h"
#include "core/path.h"

namespace orlank::config {
namespace {

// Exercises LoadConfig, SaveConfig and Store on real files, checking exact bytes, defaults,
// migration of an old key, rejected files and concurrent updates. SetUp makes a fresh temporary
// folder and points AppData at it, which steers the code under test to the path in file_. It
// doesn't create the inner settings folder, so a test starts with no file until put() or a save
// makes one. put() plants raw text and onDisk() reads raw text back, so the format is checked
// without going through the loader. AppData belongs to the whole process, so these tests can't
// share one process in parallel.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/orlank-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("AppData", root_.c_str(), 1);
    // Must be the same folder and file name the config code derives from AppData, or put() and
    // onDisk() would work on a file it never touches.
    dir_ = core::JoinPath(root_, "OrlankFileMigration");
    file_ = core::JoinPath(dir_, "config.json");
  }
  void TearDown() override {
    (void)core::RemoveAll(root_);
    unsetenv("AppData");
  }
  void put(const std::string& text) {
    // A failed ASSERT here leaves only put(), not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(core::MkdirAll(dir_, 0700));
    ASSERT_TRUE(core::WriteFile(file_, text, 0600));
  }
  // The fallback is not valid JSON, so a missing file can't pass for a saved one.
  std::string onDisk() { return core::ReadFile(file_).value_or("<missing>"); }

  std::string root_, dir_, file_;
};

TEST_F(ConfigTest, SavedFileMatchesTheFormatByteForByte) {
  struct Case {
    const char* name;
    AppConfig rec;
    std::string want;
  };
  AppConfig full = DefaultConfig();
  full.SetPreference("zeta", true);
  full.agentID = "agent-1";
  full.source = "filefolders";
  full.sourcePath = "/srv/Clients & Co/<2024>";
  AppConfig prefsOnly = full;
  // Also drops source and sourcePath along with the agent ID, as the expected text of its case
  // shows.
  prefsOnly.ClearAgentState();
  AppConfig emptyMap;
  // Makes the map present but empty, unlike a plain AppConfig, which has no map; neither writes a
  // preferences key.
  emptyMap.preferences.emplace();
  emptyMap.sourcePath = "D:\\Data";
  const Case cases[] = {
      {"all fields, ampersand and angle brackets escaped", full,
       "{\n"
       "  \"preferences\": {\n"
       "    \"enable_debug_tools\": false,\n"
       "    \"keep_computer_awake\": true,\n"
       "    \"zeta\": true\n"
       "  },\n"
       "  \"agent_id\": \"agent-1\",\n"
       "  \"source\": \"filefolders\",\n"
       "  \"source_path\": \"/srv/Clients \\u0026 Co/\\u003c2024\\u003e\"\n"
       "}"},
      {"cleared agent state keeps only preferences", prefsOnly,
       "{\n"
       "  \"preferences\": {\n"
       "    \"enable_debug_tools\": false,\n"
       "    \"keep_computer_awake\": true,\n"
       "    \"zeta\": true\n"
       "  }\n"
       "}"},
      {"empty map left out, backslash doubled", emptyMap,
       "{\n"
       "  \"source_path\": \"D:\\\\Data\"\n"
       "}"},
      {"nothing at all", AppConfig{}, "{}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveConfig(c.rec)) << c.name;
    EXPECT_EQ(onDisk(), c.want) << c.name;
    auto back = LoadConfig();
    ASSERT_TRUE(back) << c.name;
    // Only these fields are compared, since a load adds default preferences that the saved record
    // may lack.
    EXPECT_EQ(back->sourcePath, c.rec.sourcePath) << c.name;
    EXPECT_EQ(back->agentID, c.rec.agentID) << c.name;
  }
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask strips the file type bits. This test never calls put(), so both modes are the ones
  // SaveConfig chose when it created the folder and the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, LoadRules) {
  // No file: defaults, nothing written.
  auto fresh = LoadConfig();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, DefaultConfig());
  EXPECT_FALSE(core::Exists(file_));

  // A stored false is kept; the other default is added in memory only.
  put(R"({"preferences":{"keep_computer_awake":false}})");
  auto kept = LoadConfig();
  ASSERT_TRUE(kept);
  // The star reads the preference's value; without it the check would only ask whether there is an
  // answer.
  EXPECT_FALSE(*kept->GetPreference(kKeepComputerAwake));
  EXPECT_FALSE(*kept->GetPreference(kEnableDebugTools));
  // The stored key plus enable_debug_tools, filled in by the load.
  EXPECT_EQ(kept->preferences->size(), 2u);
  EXPECT_EQ(onDisk(), R"({"preferences":{"keep_computer_awake":false}})");

  // Unknown keys are ignored.
  put(R"({"agent_id":"a1","future":{"x":1}})");
  EXPECT_EQ(LoadConfig()->agentID, "a1");
}

TEST_F(ConfigTest, UploadLimitIsANewKeyOlderFilesLoadWithout) {
  // A file written before the key existed: the default, off.
  put(R"({"preferences":{"keep_computer_awake":true},"source_path":"/d"})");
  auto old = LoadConfig();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->uploadLimit, UploadLimitSetting{});
  EXPECT_FALSE(old->uploadLimit.enabled);
  // Saved back unchanged: the key stays out while it holds the default.
  ASSERT_TRUE(SaveConfig(*old));
  EXPECT_EQ(onDisk().find("upload_limit"), std::string::npos) << onDisk();

  AppConfig c;
  // The window runs from 22:00 to 06:00, past midnight, and must come back as given, not swapped
  // or rejected.
  c.uploadLimit = UploadLimitSetting{.enabled = true, .mbps = 40, .scheduled = true, .days = {0, 6},
                                     .from = "22:00", .to = "06:00"};
  ASSERT_TRUE(SaveConfig(c));
  // mbps also takes fractions, as 2.5 below shows, yet 40 is written without a decimal part.
  EXPECT_EQ(onDisk(),
            "{\n"
            "  \"upload_limit\": {\n"
            "    \"enabled\": true,\n"
            "    \"mbps\": 40,\n"
            "    \"scheduled\": true,\n"
            "    \"days\": [\n"
            "      0,\n"
            "      6\n"
            "    ],\n"
            "    \"from\": \"22:00\",\n"
            "    \"to\": \"06:00\"\n"
            "  }\n"
            "}");
  auto back = LoadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uploadLimit, c.uploadLimit);

  // Members left out keep their defaults; a wrong type fails like any field.
  put(R"({"upload_limit":{"enabled":true,"mbps":2.5}})");
  auto part = LoadConfig();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->uploadLimit.mbps, 2.5);
  // The file names no days, so the default list 1 to 5 stands.
  EXPECT_EQ(part->uploadLimit.days, (std::vector<int>{1, 2, 3, 4, 5}));
  put(R"({"upload_limit":{"mbps":"fast"}})");
  auto bad = LoadConfig();
  ASSERT_FALSE(bad);
  // Compared in full, so the key path and type names in the message are part of what the loader
  // must keep.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field AppConfig.upload_limit.mbps of type float64");
}

TEST_F(ConfigTest, OldSourcePathsKeyIsMigratedOnce) {
  put(R"({"agent_id":"a1","source_paths":{"first":"","second":"D:\\Data"}})");
  auto c = LoadConfig();
  ASSERT_TRUE(c);
  // The empty "first" entry is passed over and the non-empty "second" one is taken.
  EXPECT_EQ(c->sourcePath, "D:\\Data");
  std::string disk = onDisk();
  // No save is called here, so the load itself rewrote the file. On disk the backslash is doubled
  // by JSON escaping.
  EXPECT_NE(disk.find("\"source_path\": \"D:\\\\Data\""), std::string::npos) << disk;
  EXPECT_EQ(disk.find("source_paths"), std::string::npos) << disk;

  put(R"({"source_paths":["D:\\Data"]})");
  auto list = LoadConfig();
  ASSERT_TRUE(list) << "a list under the old key is no error";
  EXPECT_EQ(list->sourcePath, "");

  put(R"({"source_path":"/new","source_paths":{"a":"/old"}})");
  // When both keys are present the new one wins.
  EXPECT_EQ(LoadConfig()->sourcePath, "/new");
}

TEST_F(ConfigTest, UndecodableFileFailsAndIsKeptAside) {
  const char* bad[] = {R"({"preferences":{"keep_computer_awake":"yes"}})", R"({"agent_id":5})",
                       "{not json"};
  for (const char* text : bad) {
    put(text);
    auto c = LoadConfig();
    ASSERT_FALSE(c) << text;
    // Each round expects its own text, so a later bad file must replace the .bad copy left by the
    // round before.
    EXPECT_EQ(*core::ReadFile(file_ + ".bad"), text);
  }
}

TEST_F(ConfigTest, DeeplyNestedFileFailsAndIsKeptAside) {
  // Would overflow the stack of a recursive decoder.
  std::string deep = R"({"agent_id":"a","preferences":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  put(deep);
  auto c = LoadConfig();
  ASSERT_FALSE(c);
  // The array is also the wrong type for preferences, but the error must be the depth limit, not a
  // type mismatch.
  EXPECT_TRUE(c.error().Is(core::kErrJSONTooDeep)) << c.error().Message();
  EXPECT_EQ(*core::ReadFile(file_ + ".bad"), deep);
}

TEST_F(ConfigTest, FileThatIsNoSettingsFileIsMovedAsideUnread) {
  struct Case {
    std::string name;
    std::function<void()> make;
    const core::Sentinel* want;
  };
  const Case cases[] = {
      {"a link to /dev/zero",  // read whole, it would never end
       [&] { ASSERT_EQ(::symlink("/dev/zero", file_.c_str()), 0); }, &core::kErrNotRegularFile},
      {"a FIFO",  // opened for reading, it would wait for a writer
       [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, &core::kErrNotRegularFile},
      {"an oversized file", [&] { put(std::string(kMaxConfigFileBytes + 1, ' ')); },
       &core::kErrFileTooLarge},
  };
  for (const auto& c : cases) {
    // Creating a link or FIFO needs an existing folder and a free path, so the folder is made and
    // the last round's leftovers are removed first.
    ASSERT_TRUE(core::MkdirAll(dir_, 0700));
    (void)core::RemoveFile(file_);
    (void)core::RemoveFile(file_ + ".bad");
    c.make();
    // Lstat describes a link itself, not its target. It has to run before the load, which moves
    // the entry away.
    auto before = core::Lstat(file_);
    ASSERT_TRUE(before) << c.name;

    auto loaded = LoadConfig();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().Is(*c.want)) << c.name << ": " << loaded.error().Message();
    // The entry itself moved aside (a link stays a link), and the path is
    // free for the fresh file the start-up save writes.
    auto kept = core::Lstat(file_ + ".bad");
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(kept->type, before->type) << c.name;
    EXPECT_FALSE(core::Exists(file_)) << c.name;
    ASSERT_TRUE(SaveConfig(DefaultConfig())) << c.name;
    EXPECT_EQ(*LoadConfig(), DefaultConfig()) << c.name;
  }
}

TEST_F(ConfigTest, GetPreferenceDefaults) {
  AppConfig noMap;
  // With no map at all even keep_computer_awake reads false; its default of true applies only once
  // a map exists, as the next case shows.
  EXPECT_FALSE(*noMap.GetPreference(kKeepComputerAwake));
  AppConfig emptyMap;
  emptyMap.preferences.emplace();
  EXPECT_TRUE(*emptyMap.GetPreference(kKeepComputerAwake));
  EXPECT_FALSE(*emptyMap.GetPreference("unused_key"));
  emptyMap.SetPreference("unused_key", true);
  EXPECT_TRUE(*emptyMap.GetPreference("unused_key"));
}

TEST_F(ConfigTest, SharedStoreKeepsBothHoldersLatestValues) {
  // The App changes preferences and the folder while the account service
  // registers and invalidates; whatever the order of their saves, the file
  // ends with the latest value of every field.
  Store store(DefaultConfig());
  // Each thread sets only its own fields. If Update worked from a stale copy, or an older save
  // landed last, one thread's final values would be missing from the file.
  std::thread app([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(store.Update([&](AppConfig& c) {
        c.SetPreference(kKeepComputerAwake, i % 2 == 0);
        c.sourcePath = "/src/" + std::to_string(i);
      }));
    }
  });
  std::thread svc([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(store.Update([&](AppConfig& c) {
        c.agentID = "agent-" + std::to_string(i);
        c.source = "filefolders";
      }));
    }
  });
  app.join();
  svc.join();
  auto disk = LoadConfig();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->sourcePath, "/src/49");
  EXPECT_EQ(disk->agentID, "agent-49");
  // The last round has i = 49, and 49 % 2 is 1, so the final value stored is false.
  EXPECT_FALSE(*disk->GetPreference(kKeepComputerAwake));
  // Memory and file must agree on the whole record, not just the fields checked above.
  EXPECT_EQ(*disk, store.Get());
}

}  // namespace
}  // namespace orlank::config
