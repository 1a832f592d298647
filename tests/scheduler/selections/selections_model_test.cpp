// The service's additions to the day lists and today's choice of lists.
#include "scheduler/selections/selections_model.h"

#include "scheduler/selections/scheduler_selections_fixture.h"

namespace vorn::test {
namespace {

using scheduler::addSelectionLine;

class ModelTest : public ServiceSelectionsTest {};

TEST_F(ModelTest, LinesBecomeEntries) {
  const struct {
    char op;
    std::string text;
    std::vector<std::string> expected;  // type|path|recursive|origin
    int failed;
  } cases[] = {
      {'&', "/kept /s", {"0|/kept|1|/GUI"}, 0},
      {'#', "/comment", {}, 0},
      {'^', "/other", {}, 0},
      {'-', "\\Pagefile.sys", {"3|/Pagefile.sys|0|/GUI", "3|/srv/Pagefile.sys|0|/GUI"}, 0},
      {'+', "/data\xC2\xA0/S", {"2|/data|1|/GUI"}, 0},
      {'+', "/" + std::string(scheduler::kMaxSelectionText, 'x'), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.op) + c.text.substr(0, 40));
    freeSelections(settings->config);
    EXPECT_EQ(
        addSelectionLine(settings->config, settings->run, kEveryday, c.op, c.text, std::string(scheduler::kGuiOrigin)),
        c.failed);
    EXPECT_EQ(records(kEveryday), c.expected);
  }
}

TEST_F(ModelTest, UserSelectionsAreThoseFromTheFileOrTheConsole) {
  settings->config.vault = "/srv/vault";
  settings->config.dolocal = 1;
  ASSERT_EQ(0, scheduler::readRegistrySelectionExclusions(settings->config, settings->run));
  ASSERT_FALSE(settings->config.selections[kEveryday].empty());
  for (const auto& sel : settings->config.selections[kEveryday])
    EXPECT_FALSE(scheduler::isUserSelection(sel)) << sel.path;
  Selection sel;
  sel.origin = "/vorn.sel";
  EXPECT_TRUE(scheduler::isUserSelection(sel));
}

// On a Saturday with entries in the Saturday, Weekend and Weekdays lists:
// Saturday, Weekend, Everyday.
TEST_F(ModelTest, TodaysSlots) {
  setClock(kWednesdayNoon + 3 * 86400);
  std::array<int, kSelectionDays> slots;
  slots.fill(5);
  EXPECT_EQ(scheduler::getTodaySelectionSlots(settings->config, settings->run, slots), 1);
  EXPECT_EQ(slots, (std::array<int, kSelectionDays>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  for (int day : {7, int{kWeekend}, int{kWeekdays}})
    ASSERT_EQ(addSelectionLine(settings->config, settings->run, day, '+', "/d", std::string(scheduler::kGuiOrigin)), 0);
  EXPECT_EQ(scheduler::getTodaySelectionSlots(settings->config, settings->run, slots), 3);
  EXPECT_EQ(slots, (std::array<int, kSelectionDays>{7, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vorn::test
