// What each storage method's back-end says its slots do beyond the
// operations: one row per method, every capability named that is set. The
// callers plan threads, portal values, names and traces by these, so a row
// that changes changes what a run does with such a slot.
#include "engine/vaults/core/vault_backend.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/vaults/slots/vault_slots.h"

namespace vorn {
namespace {

// The capabilities set, in their order in the record; the portal's method
// facts as "portal:<bit>,<separator>" with "legacy" for a legacy portal host.
std::string describe(const Settings& s, int slot) {
  const VaultBackend::Capabilities& c = vault_backend_for(s.config, slot).capabilities;
  std::string text;
  auto add = [&text](bool set, const std::string& name) {
    if (set) text += (text.empty() ? "" : " ") + name;
  };
  add(c.threadedSync, "threadedSync");
  add(c.threadsByUploadRate, "threadsByUploadRate");
  add(c.mirrorStatus != nullptr, "mirrorStatus");
  add(c.takesPortalPosts, "takesPortalPosts");
  if (c.portalMethod != nullptr) {
    const VaultPortalMethod p = c.portalMethod(s, slot);
    char facts[64];
    std::snprintf(facts, sizeof facts, "portal:%llu,%s%s", static_cast<unsigned long long>(p.bit),
                  p.pathSeparator == '\0' ? "none" : std::string(1, p.pathSeparator).c_str(),
                  p.legacyPortalHost ? ",legacy" : "");
    add(true, facts);
  }
  add(c.bucket != nullptr, "bucket");
  add(c.flatNames, "flatNames");
  add(c.syncAfterBackup, "syncAfterBackup");
  add(c.blockTraceLabel != nullptr, std::string("trace:") + (c.blockTraceLabel ? c.blockTraceLabel : ""));
  add(c.tracesPutResult, "tracesPutResult");
  add(true, std::string("secret:") + c.loginSecret);
  add(c.defaultHost != nullptr, std::string("host:") + (c.defaultHost ? c.defaultHost : ""));
  add(c.serialFiles, "serialFiles");
  add(c.listChecked != nullptr, "listChecked");
  add(c.listBlocks != nullptr, "listBlocks");
  add(c.readObject != nullptr, "readObject");
  add(c.stampedFolders, "stampedFolders");
  return text;
}

TEST(VaultCapabilities, EachMethodSaysWhatItsSlotsDo) {
  struct Case {
    const char* what;
    int slot;
    uint16_t method;
    const char* capabilities;
  };
  const Case cases[] = {
      {"local folder", 0, VDB_LOCAL, "portal:1,/ secret:password listBlocks readObject stampedFolders"},
      // A slot that names no host is at the global service host, an Amazon one (bit 5).
      {"S3", 3, VDB_S3,
       "threadedSync portal:32,/ bucket flatNames syncAfterBackup trace:S3 tracesPutResult secret:secret key "
       "host:s3.amazonaws.com"},
      {"winsvc", 3, VDB_WINSVC,
       "threadedSync threadsByUploadRate mirrorStatus takesPortalPosts portal:16,\\ trace:WINSVC secret:password "
       "serialFiles listChecked"},
      {"FTP", 3, VDB_FTP, "portal:2,/ secret:password"},
      {"legacy server", 3, VDB_VORN, "portal:4,/,legacy secret:password"},
      {"SFTP", 3, VDB_SFTP, "portal:8,/ secret:password"},
      {"local code on a remote slot", 3, VDB_LOCAL, "portal:0,/ secret:password"},
      {"unknown code", 3, 9, "portal:4611686018427387904,none secret:password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.config.rmethod[static_cast<size_t>(c.slot)] = c.method;
    EXPECT_EQ(c.capabilities, describe(s, c.slot));
  }
}

}  // namespace
}  // namespace vorn
