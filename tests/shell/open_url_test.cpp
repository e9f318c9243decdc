/*
 * Checks which URLs may go to the user's browser, how they get there, and what the folder picker
 * answers when there is no display. A table drives the URL check alone, while the ScratchDir tests
 * set BROWSER and then call OpenURL. The environment is shared by the whole process, so the
 * variables must be set before the call under test and put back or cleared after it.
 */
#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/fs.h"
#include "platform/dialogs.h"

namespace orlank::platform {
namespace {

TEST(OpenURL, OnlyHttpAndHttpsWithAHostAreOpened) {
  struct Case {
    std::string url;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://login.example.test/wg/authorize?x=1", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.test/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"orlank-file-migration-agent://auth-response?code=1", false},
      {"https:///no-host", false},
      {"/relative/path", false},
      {"", false},
      {"https://exa mple.test/\x01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBrowserURL(c.url).has_value(), c.ok) << c.url;
  }
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlank-open-url-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // dir is copied from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { (void)core::RemoveAll(dir); }
  std::string dir;
};

TEST_F(ScratchDir, BrowserGetsTheURLAsOneArgumentWithoutAShell) {
  // A stand-in browser that records its arguments, one per line.
  std::string out = dir + "/args.txt";
  std::string script = dir + "/browser";
  // Writing to a .tmp name and then renaming means the polling loop below sees either no file or
  // the complete argument list.
  ASSERT_TRUE(core::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + out + ".tmp && mv " + out + ".tmp " + out + "\n", 0755));
  ::setenv("BROWSER", script.c_str(), 1);
  // A shell would split this at the ampersand and run both substitutions, creating the pwned file.
  const std::string url = "https://example.test/a?b=1&c=$(touch " + dir + "/pwned);d=`id`";
  ASSERT_TRUE(OpenURL(url));
  std::string got;
  // OpenURL may return before the script has finished, so poll for up to 200 x 10 ms, about two
  // seconds.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = core::ReadFile(out).value_or("");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unsetenv("BROWSER");
  // The script prints one line per argument, so a URL split in two would add a second line here.
  EXPECT_EQ(got, url + "\n");
  EXPECT_FALSE(core::Exists(dir + "/pwned"));
}

TEST_F(ScratchDir, MissingBrowserIsAnError) {
  ::setenv("BROWSER", (dir + "/no-such-browser").c_str(), 1);
  EXPECT_FALSE(OpenURL("https://example.test/"));
  ::unsetenv("BROWSER");
}

TEST(Dialogs, WithoutADisplayThePickerIsUnavailable) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not survive the changes to the environment below.
  std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto r = ZenityFolderDialog("Select", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrPickerUnavailable));
  EXPECT_EQ(r.error().Message(), "folder picker unavailable; type or paste the folder path");
  EXPECT_FALSE(ZenityAvailable());
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace orlank::platform
