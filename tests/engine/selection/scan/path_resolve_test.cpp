// Resolution of stored selection paths: environment forms, %HOMEUSERS%, the
// imaging target, trailing separators and paths that name nothing.
#include "engine/selection/scan/path_resolve.h"

#include "engine/selection/selection_fixture.h"

namespace vorn::test {
namespace {

class ResolveTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    const char* home = std::getenv("HOME");
    savedHome = home ? home : "";
    hadHome = home != nullptr;
    unsetenv("HOMEUSERS");
  }
  void TearDown() override {
    if (hadHome) setenv("HOME", savedHome.c_str(), 1);
    unsetenv("VORN_T_BASE");
    unsetenv("VORN_T_NESTED");
    unsetenv("VORN_T_DRIVE");
    SelectionTest::TearDown();
  }
  int resolve(const std::string& path, std::string& out, bool check = true) {
    bool imaging = false;
    int rc = resolveSelectionPath(settings->config, settings->run, out, path, check, imaging);
    EXPECT_EQ(imaging, rc == kResolveImaging);
    return rc;
  }
  std::string savedHome;
  bool hadHome = false;
};

TEST_F(ResolveTest, EnvironmentForms) {
  setenv("VORN_T_BASE", "/base", 1);
  setenv("VORN_T_NESTED", "%VORN_T_BASE%/inner", 1);
  setenv("HOME", "/home/ann", 1);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%VORN_T_BASE%/a", "/base/a"},
      {"%VORN_T_NESTED%/b/", "/base/inner/b"},  // a value holding a variable: later rounds
      {"/x/%VORN_T_BASE%%VORN_T_BASE%", "/x//base/base"},
      {"/data///", "/data"},
      {"/", "/"},
      {"/100%/done", "/100%/done"},  // a lone percent sign stays
      {"$VSS:\\System Writer\\", "$VSS:\\System Writer"},
      {"%HOMEUSERS%/ann/docs", "/home/ann/docs"},
      {"%homeusers%", "/home"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(resolve(c.in, out), kResolveOk) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_EQ(selectionErrorCount(settings->run), 0u);
}

// A path that is not absolute names nothing here, includes and exclusions
// alike; an unknown variable leaves such a path.
TEST_F(ResolveTest, RelativePathsNameNothing) {
  for (const char* in : {"data/x", "%VORN_T_UNSET%/x", "C:\\Users", "\\\\server\\share"}) {
    std::string out;
    EXPECT_EQ(resolve(in, out, true), kResolveMissing) << in;
    EXPECT_EQ(resolve(in, out, false), kResolveMissing) << in;
  }
  EXPECT_EQ(selectionErrorCount(settings->run), 8u);
}

TEST_F(ResolveTest, HomeUsersFromTheProfilesValueWithVariables) {
  setenv("VORN_T_DRIVE", "/mnt/c", 1);
  ASSERT_EQ(0u, platform::regSetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                                       "ProfilesDirectory", "%VORN_T_DRIVE%/Users"));
  std::string out;
  EXPECT_EQ(resolve("%HOMEUSERS%/ann/Documents", out), kResolveOk);
  EXPECT_EQ(out, "/mnt/c/Users/ann/Documents");
}

TEST_F(ResolveTest, HomeUsersFallbacks) {
  const struct {
    const char* home;
    const char* users;
  } cases[] = {{"/home/ann", "/home"}, {"/export/home/bob/", "/export/home"}, {"/root", "/home"}, {"/", "/home"}};
  for (const auto& c : cases) {
    RunState run;  // each run finds the value again
    setenv("HOME", c.home, 1);
    EXPECT_EQ(homeUsersFolder(run), c.users) << c.home;
    setenv("HOME", "/elsewhere/else", 1);
    EXPECT_EQ(homeUsersFolder(run), c.users) << "kept for the run: " << c.home;
  }
  RunState run;
  setenv("HOMEUSERS", "/from/environment", 1);
  EXPECT_EQ(homeUsersFolder(run), "/from/environment");
  unsetenv("HOMEUSERS");
}

// Without a home the variable names nothing, and the failure is reported once
// per run, not once per selection.
TEST_F(ResolveTest, HomeUsersFailureReportedOnce) {
  unsetenv("HOME");
  std::string out;
  EXPECT_EQ(resolve("%HOMEUSERS%/ann", out), kResolveMissing);
  EXPECT_EQ(resolve("%HOMEUSERS%/bob", out), kResolveMissing);
  EXPECT_EQ(homeUsersFolder(settings->run), "%HOMEUSERS%");
  EXPECT_EQ(selectionErrorCount(settings->run), 1u + 2u);  // one failure, two paths that name nothing
}

TEST_F(ResolveTest, ImagingTarget) {
  settings->config.WDIdest = "/backup/images";
  settings->config.doWDI = 1;
  std::string out;
  EXPECT_EQ(resolve("$WDI", out), kResolveImaging);
  EXPECT_EQ(out, "/backup/images/WindowsImageBackup/host1/");  // keeps its trailing separator
  settings->config.WDIdest = "/backup/";
  EXPECT_EQ(resolve("$wdi", out), kResolveImaging);
  EXPECT_EQ(out, "/backup/WindowsImageBackup/host1/");
  settings->config.doWDI = 0;
  EXPECT_EQ(resolve("$WDI", out), kResolveOk);
  EXPECT_EQ(out, "$WDI");
}

}  // namespace
}  // namespace vorn::test
