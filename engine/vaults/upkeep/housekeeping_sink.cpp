#include "engine/vaults/upkeep/housekeeping_sink.h"

#include <mutex>

#include "platform/result_codes.h"

namespace vorn {

namespace {

std::mutex g_sinkLock;
HousekeepingSink g_sink;

HousekeepingSink current() {
  std::lock_guard guard(g_sinkLock);
  return g_sink;
}

}  // namespace

void setHousekeepingSink(HousekeepingSink sink) {
  std::lock_guard guard(g_sinkLock);
  g_sink = std::move(sink);
}

int housekeepingStage(Settings& settings, const std::string& stage) {
  const HousekeepingSink sink = current();
  return sink.sessionStage ? sink.sessionStage(settings, stage, 0) : 0;
}

int housekeepingTouch() {
  const HousekeepingSink sink = current();
  return sink.sessionTouch ? sink.sessionTouch() : 0;
}

int housekeepingEncrypt(Settings& settings, const std::string& in, const std::string& out, int level) {
  const HousekeepingSink sink = current();
  return sink.encryptWithAccountKey ? sink.encryptWithAccountKey(settings, in, out, level)
                                    : platform::kResultNotBuilt;
}

int housekeepingUpgradeCheck(Settings& settings) {
  const HousekeepingSink sink = current();
  return sink.checkSoftwareUpgrade ? sink.checkSoftwareUpgrade(settings) : 0;
}

}  // namespace vorn
