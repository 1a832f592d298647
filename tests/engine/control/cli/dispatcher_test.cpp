// The command line's table.
#include "engine/control/cli/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace vorn;

// Checks how an option and a word count pick one row of the operation table, and how a restore's
// trailing source arguments are cut off beforehand. The count includes the program name, so it
// equals the size of the argument vector. takeRestoreSource has to run first: it shortens the
// vector, and findOperation then sees the count of the plain form.
TEST(OperationTable, OptionAndCountChooseTheRow) {
  struct Case {
    const char* option;
    int count;
    const char* row;  // null: no operation
  };
  // Case is ignored but the whole option must match, so "-guix" and "-gu" both miss "-gui". The
  // row found carries the table's own spelling.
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
      // ASSERT ends the test here, because the next line reads through the pointer.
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
  // Ten words less three leave seven, the count "-r" has in the table above. Quotes of either kind
  // are dropped from the three values.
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
  // Twelve words less three leave nine, which is the count the "-rbet" row takes.
  std::vector<std::string> between(12, "x");
  between[1] = "-rbet";
  EXPECT_TRUE(takeRestoreSource(between, domain, computer, folder));
  EXPECT_NE(nullptr, findOperation(between[1], static_cast<int>(between.size())));
}
