// The part names beside a target and the list of their folders in the
// program folder.
#include "engine/runs/format/part_files.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/config/settings.h"
#include "platform/process/processes.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::readFile;
using test::TempDir;

// How many entries of the list name the folder.
int entriesFor(const std::string& list, const std::string& folder) {
  int n = 0;
  const std::string entryEnd = " " + folder + '\0';
  for (size_t at = list.find(entryEnd); at != std::string::npos; at = list.find(entryEnd, at + 1)) ++n;
  return n;
}

// Each run lists a folder in its own program folder's list, once however
// many parts it makes there; a second run of the process, with a program
// folder of its own, lists it again, and no two parts share a name.
TEST(PartFiles, EachRunListsItsFoldersOnceInItsOwnList) {
  TempDir first, second, targets;
  const std::string folder = platform::resolvedPath(targets.path());
  Settings a;
  a.config.path = first.path();
  a.config.baseName = "vorn";
  const std::string p1 = partPathBeside(a.config, a.run, targets.file("one"));
  const std::string p2 = partPathBeside(a.config, a.run, targets.file("one"));
  EXPECT_NE(p1, p2);
  EXPECT_EQ(1, entriesFor(readFile(first.file("vorn.parts")), folder));

  Settings b;
  b.config.path = second.path();
  b.config.baseName = "vorn";
  const std::string p3 = partPathBeside(b.config, b.run, targets.file("one"));
  EXPECT_NE(p1, p3);
  EXPECT_NE(p2, p3);
  EXPECT_EQ(1, entriesFor(readFile(second.file("vorn.parts")), folder));
  EXPECT_EQ(1, entriesFor(readFile(first.file("vorn.parts")), folder));
}

}  // namespace
}  // namespace vorn
