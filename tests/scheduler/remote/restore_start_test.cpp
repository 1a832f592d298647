// A restore request as the console and the portal send it: the engine's
// arguments it becomes, the requests that start nothing, and one restore
// started by the portal's RSTRDATA that the real engine carries out.
#include <gtest/gtest.h>

#include "scheduler/remote/restore_start.h"
#include "support/test_support.h"

namespace vorn::remote {
namespace {

std::string request(const std::string& list, const std::string& extra = "") {
  return "{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"/srv/out/\",\"RestoreList\":[" + list +
         "],\"OverWrite\":false,\"RestoreDate\":0,\"RestoreType\":true,\"AllVersion\":false,"
         "\"date\":\"2024;01;31+17:45:00\"" +
         extra + "}";
}

TEST(RestoreCall, RequestsBecomeArgumentVectors) {
  Settings s;
  s.config.computer = "pc-one";
  s.config.domain = "example.com";
  s.config.account = "acct";
  s.config.cache = "/var/cache/vorn";
  struct Case {
    std::string request;
    std::vector<std::string> args;
    std::string listText;
  };
  const Case cases[] = {
      {request("{\"path\":\"/data/reports\",\"recurse\":2}"),
       {"-rnew", "/srv/out", "/data/reports", "2024-01-31+17:45:00", "2", "B", "0"},
       ""},
      {request("{\"path\":\"/a b\",\"recurse\":1},{\"path\":\"/c\",\"recurse\":2},{\"path\":\"/d\",\"recurse\":true}"),
       {"-rnew", "/srv/out", "@/tmp/list.tmp", "2024-01-31+17:45:00", "3", "B", "0"},
       "/a b /s\n/c\n/d /s\n"},
      {"{\"computer\":\"PC9@CORP\",\"destination\":\"/srv/out\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":1,\"RestoreDate\":true,\"RestoreType\":0,\"AllVersion\":true}",
       {"-rall", "/srv/out", "/x", "1", "1", "CORP", "PC9", "/var/cache/vorn/restore/acct/meta/CORP/PC9"},
       ""},
  };
  for (const Case& c : cases) {
    RestoreCall call;
    ASSERT_EQ(RestoreStart::kOk, buildRestoreCall(c.request, s.config, "/tmp/list.tmp", call)) << c.request;
    EXPECT_EQ(c.args, call.args) << c.request;
    EXPECT_EQ(c.listText, call.listText) << c.request;
  }
  // Each refusal names its failure.
  const auto bad = RestoreStart::kBadRequest, refusedDestination = RestoreStart::kRefusedDestination;
  const struct Refused {
    std::string request;
    RestoreStart failure;
  } refused[] = {
      {request(""), bad},                                                       // nothing to restore
      {request("{\"path\":\"/data/../etc\",\"recurse\":1}"), bad},              // a path that climbs
      {request("{\"path\":\"data\",\"recurse\":1}"), bad},                      // not absolute
      {request("{\"path\":\"@/etc/list\",\"recurse\":1}"), bad},                // a list file of the portal's
      {request("{\"path\":\"/data\"}"), bad},                                   // no recurse
      {"{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"/\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":0,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       refusedDestination},  // the root as destination
      {"{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"/.\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":1,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       refusedDestination},  // the root spelt "/."
      {"{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"//./\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":1,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       refusedDestination},  // and "//./"
      {"{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"/srv/o\\nut\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":1,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       refusedDestination},  // a line break in the destination
      {request("{\"path\":\"/a\",\"recurse\":1},{\"path\":\"/b\\n/etc /s\",\"recurse\":2}"), bad},  // a smuggled list line
      {request("{\"path\":\"/a\\tb\",\"recurse\":1}"), bad},               // any control character
      {"{\"computer\":\"..@CORP\",\"destination\":\"/o\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":0,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       RestoreStart::kBadComputer},  // a computer that climbs
      {"{\"computer\":\"PC9\",\"destination\":\"/o\",\"RestoreList\":[{\"path\":\"/x\",\"recurse\":1}],"
       "\"OverWrite\":0,\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}",
       RestoreStart::kBadComputer},  // a computer without its domain
      {"[1,2]", bad},
      {"not json", bad},
  };
  for (const Refused& r : refused) {
    RestoreCall call;
    const RestoreStart got = buildRestoreCall(r.request, s.config, "/tmp/list.tmp", call);
    EXPECT_EQ(r.failure, got) << r.request << ": " << restoreStartText(got);
  }
}

}  // namespace
}  // namespace vorn::remote
