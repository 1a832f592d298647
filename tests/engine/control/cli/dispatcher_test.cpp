// The command line's table and argument conventions.
#include "engine/control/cli/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace vorn;

TEST(OperationTable, OptionAndCountChooseTheRow) {
  struct Case {
    const char* option;
    int count;
    const char* row;  // null: no operation
  };
  const Case cases[] = {
      {"-connect", 2, "-connect"}, {"-CONNECT", 2, "-connect"}, {"-connect", 3, nullptr},
      {"-GUI", 2, "-gui"},         {"-guix", 2, nullptr},       {"-gu", 2, nullptr},
      {"-upload", 2, "-upload"},   {"-upload", 3, "-upload"},   {"-upload", 4, nullptr},
      {"-r", 7, "-r"},             {"-r", 8, nullptr},          {"-rbet", 9, "-rbet"},
      {"-checkdbs", 2, "-checkDBs"}, {"-pwr", 13, "-pwr"},      {"-pwr", 11, nullptr},
      {"", 1, nullptr},            {"connect", 2, nullptr},
  };
  for (const Case& c : cases) {
    const OperationRow* row = findOperation(c.option, c.count);
    if (c.row == nullptr) {
      EXPECT_EQ(nullptr, row) << c.option << " " << c.count;
    } else {
      ASSERT_NE(nullptr, row) << c.option << " " << c.count;
      EXPECT_STREQ(c.row, row->option);
    }
  }
  // The start-up groups of a few rows.
  EXPECT_TRUE(findOperation("-contains", 3)->quiet);
  EXPECT_TRUE(findOperation("-contains", 3)->vaults);
  EXPECT_FALSE(findOperation("-date", 4)->quiet);
  EXPECT_EQ(8, findOperation("-sync", 2)->testMiB);
  EXPECT_EQ(0, findOperation("-impersonate", 4)->testMiB);
  EXPECT_STREQ("test connection", findOperation("-connect", 2)->session->operation);
}

TEST(OperationTable, RestoreFromAnotherComputerTakesThreeTrailingArguments) {
  std::vector<std::string> args = {"vorn", "-R", "/dest", "/sel", "1", "M", "0", "'dom'", "\"com\"", "'/db'\"\""};
  std::string domain, computer, folder;
  ASSERT_TRUE(takeRestoreSource(args, domain, computer, folder));
  EXPECT_EQ(7u, args.size());
  EXPECT_EQ("0", args.back());
  EXPECT_EQ("dom", domain);
  EXPECT_EQ("com", computer);
  EXPECT_EQ("/db", folder);
  // The plain form and other counts are left as they are.
  EXPECT_FALSE(takeRestoreSource(args, domain, computer, folder));
  std::vector<std::string> eight = {"vorn", "-r", "a", "b", "c", "d", "e", "f"};
  EXPECT_FALSE(takeRestoreSource(eight, domain, computer, folder));
  EXPECT_EQ(8u, eight.size());
  std::vector<std::string> between(12, "x");
  between[1] = "-rbet";
  EXPECT_TRUE(takeRestoreSource(between, domain, computer, folder));
  EXPECT_NE(nullptr, findOperation(between[1], static_cast<int>(between.size())));
}

TEST(Arguments, Texts) {
  EXPECT_EQ("abc", textArgument("'abc'"));
  EXPECT_EQ("abc", textArgument("\"abc\"\"'"));
  EXPECT_EQ("'x", textArgument("\"'x"));  // only one leading quote goes
  EXPECT_EQ("", textArgument("''"));
  EXPECT_EQ("a b ", textArgument("a b "));
  EXPECT_EQ("/a b/", restoreSelectionArgument("\"/a b/ \" "));
  EXPECT_EQ("x'", restoreSelectionArgument("'x'"));
  EXPECT_EQ("/restore/", destinationArgument("/restore"));
  EXPECT_EQ("/r/", destinationArgument("'/r/'"));
  EXPECT_EQ("", destinationArgument("\"\""));
}

TEST(Arguments, Numbers) {
  EXPECT_EQ(5, numberArgument("5"));
  EXPECT_EQ(-12, numberArgument("  -12x"));
  EXPECT_EQ(7, numberArgument("+7"));
  EXPECT_EQ(0, numberArgument("abc"));
  EXPECT_EQ(0, numberArgument(""));
  EXPECT_EQ(INT64_MAX, numberArgument("99999999999999999999"));
}

TEST(Arguments, Dates) {
  struct Case {
    const char* text;
    bool valid;
    int64_t fileTime;
  };
  // 2024-01-31 12:00:00 is POSIX 1706702400; FILETIME counts from 1601.
  const int64_t jan31Noon = (1706702400LL + 11644473600LL) * 10000000LL;
  const Case cases[] = {
      {"2024-01-31+12:00:00", true, jan31Noon},
      {"2024/01/31 12.00.00", true, jan31Noon},  // any separators
      {"2024-01-31", true, jan31Noon - 12LL * 3600 * 10000000},  // missing fields are 0
      {"1601-01-01+00:00:00", true, 0},
      {"2024-02-29+23:59:59", true, (1709251199LL + 11644473600LL) * 10000000LL},
      {"2023-02-29+00:00:00", false, 0},
      {"2024-04-31+00:00:00", false, 0},
      {"2024-13-01+00:00:00", false, 0},
      {"2024-00-10+00:00:00", false, 0},
      {"2024-01-01+24:00:00", false, 0},
      {"1600-12-31+00:00:00", false, 0},
      {"garbage", false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -1;
    EXPECT_EQ(c.valid, dateArgument(c.text, value)) << c.text;
    if (c.valid) {
      EXPECT_EQ(c.fileTime, value) << c.text;
    }
  }
  int64_t value = 0;
  EXPECT_FALSE(dateArgument("2024-01-31+12:00:00" + std::string(45, ' '), value));  // over 63 characters
}
