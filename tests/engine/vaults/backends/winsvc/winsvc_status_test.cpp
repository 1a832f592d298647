// The status mirror against the winsvc test server: statements sent on the
// pool and inline, the retries, and the pool's close.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/foundation/log/logger.h"
#include "engine/vaults/backends/winsvc/winsvc_status.h"
#include "platform/host/host.h"
#include "platform/result_codes.h"
#include "engine/vaults/backends/winsvc/winsvc_fixture.h"

using namespace vorn;
using namespace vorn::test;

namespace {

class StatusMirror : public WinsvcClient {
 protected:
  void TearDown() override {
    setFatalFlagTarget(nullptr);
    s->run.cancelFlag.store(0);
    close_winsvc_threads(s->run, true);
    WinsvcClient::TearDown();
  }

  std::multiset<std::string> statements() const {
    std::multiset<std::string> out;
    for (const std::string& line : server->requests())
      if (line.rfind("stat ", 0) == 0) out.insert(line.substr(5));
    return out;
  }
};

TEST_F(StatusMirror, EveryPooledStatementArrives) {
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    s->config.threads = threads;
    std::multiset<std::string> sent;
    for (int i = 0; i < 24; ++i) {
      const std::string sql = "UPDATE Session SET stage='step " + std::to_string(threads) + "-" +
                              std::to_string(i) + "' WHERE sessionID=7;";
      EXPECT_EQ(0, winsvc_status(*s, sql, kSlot, false));
      sent.insert(sql);
    }
    close_winsvc_threads(s->run, false);
    std::multiset<std::string> seen = statements();
    for (const std::string& sql : sent) EXPECT_EQ(1u, seen.count(sql)) << sql;
  }
  EXPECT_EQ(std::min(16, 3 * static_cast<int>(platform::usableProcessors()) + 1),
            winsvc_status_pool_size(s->run));
}

// A statement the server could not read is sent again with a new tunnel
// key; lost packets are tried again on the pool, never inline.
TEST_F(StatusMirror, RetriesAfterAChangedKeyAndLostPackets) {
  struct Case {
    const char* mode;
    bool inlineCall;
    int result;  // inline only
    size_t tries;
  };
  const Case cases[] = {
      {"bad", true, 0, 2}, {"bad", false, 0, 2}, {"e577", true, WINSVC_RC_577, 1}, {"e577", false, 0, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.inlineCall ? " inline" : " pooled"));
    const std::string sql = "UPDATE Session SET errors=" + std::to_string(++n) + ";";
    server->setMode(c.mode, 1);
    const int rc = winsvc_status(*s, sql, kSlot, c.inlineCall);
    close_winsvc_threads(s->run, false);
    if (c.inlineCall) {
      EXPECT_EQ(c.result, rc);
    }
    EXPECT_EQ(c.tries, statements().count(sql));
  }
}

// A request that outlasts the close's waits is broken off: the close returns
// with every worker ended, before the server ever answers.
TEST_F(StatusMirror, CloseEndsWithinItsBound) {
  winsvc_status_set_close_waits(s->run, {1, 1, std::chrono::milliseconds(1)});
  server->setMode("stall", 1);
  ASSERT_EQ(0, winsvc_status(*s, "UPDATE Session SET stage='slow';", kSlot, false));
  while (statements().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close_winsvc_threads(s->run, true);
  EXPECT_EQ(0, server->count("stalled"));
  EXPECT_EQ(0, winsvc_status_pool_size(s->run));
  // The pool starts again for the next statement.
  winsvc_status_set_close_waits(s->run, {});
  ASSERT_EQ(0, winsvc_status(*s, "UPDATE Session SET stage='next';", kSlot, false));
  close_winsvc_threads(s->run, false);
  EXPECT_EQ(1u, statements().count("UPDATE Session SET stage='next';"));
}

// A server that cannot read the statements even with a new key, inline or on
// the pool, loses the status mirror for the rest of the run; the run itself
// goes on (no fatal error), and the next run mirrors to it again.
TEST_F(StatusMirror, AnUnreadableSlotIsDroppedNotTheRun) {
  setFatalFlagTarget(&s->run.fatalFlag);
  for (bool inlineCall : {true, false}) {
    SCOPED_TRACE(inlineCall ? "inline" : "pooled");
    server->setMode("bad");
    const std::string sql = std::string("UPDATE Session SET stage='") + (inlineCall ? "i" : "p") + "';";
    const int rc = winsvc_status(*s, sql, kSlot, inlineCall);
    close_winsvc_threads(s->run, false);
    if (inlineCall) {
      EXPECT_EQ(WINSVC_RC_BAD_URL, rc);
    }
    EXPECT_EQ(2u, statements().count(sql));
    EXPECT_EQ(0, s->run.fatalFlag.load());
    EXPECT_EQ(WINSVC_RC_STATUS_OFF, winsvc_status(*s, "UPDATE Session SET errors=1;", kSlot, inlineCall));
    EXPECT_EQ(0u, statements().count("UPDATE Session SET errors=1;"));
    server->setMode("none");
    close_winsvc_threads(s->run, true);  // the run's end
    ASSERT_EQ(0, winsvc_status(*s, sql + " ", kSlot, true));
  }
}

// The mirror's state is the run's own: a slot dropped in one run takes the
// statements of a run that starts meanwhile, and stays dropped for the first.
TEST_F(StatusMirror, ADroppedSlotIsTheRunsAlone) {
  server->setMode("bad");
  ASSERT_EQ(WINSVC_RC_BAD_URL, winsvc_status(*s, "UPDATE Session SET stage='a';", kSlot, true));
  server->setMode("none");
  auto next = std::make_unique<Settings>();
  next->config = s->config;
  next->secrets = s->secrets;
  EXPECT_EQ(0, winsvc_status(*next, "UPDATE Session SET stage='b';", kSlot, false));
  close_winsvc_threads(next->run, true);
  EXPECT_EQ(1u, statements().count("UPDATE Session SET stage='b';"));
  EXPECT_EQ(WINSVC_RC_STATUS_OFF, winsvc_status(*s, "UPDATE Session SET stage='c';", kSlot, false));
  EXPECT_EQ(0u, statements().count("UPDATE Session SET stage='c';"));
}

// A registration server that gives no usable key costs one key request, not
// one (or two) per statement; the next run asks again.
TEST_F(StatusMirror, AFailedKeyRequestPausesTheNext) {
  server->setMode("badkeylen");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_status(*s, "UPDATE Session SET errors=" + std::to_string(i) + ";",
                                                     kSlot, true));
  EXPECT_EQ(1, server->count("key"));
  server->setMode("none");
  winsvc_forget_tunnel_keys(*s);
  EXPECT_EQ(0, winsvc_status(*s, "UPDATE Session SET errors=9;", kSlot, true));
  EXPECT_EQ(2, server->count("key"));
}

// Once the run stops, a statement that finds every entry busy is not sent
// (it does not wait for an entry), and the close breaks off the requests in
// flight rather than wait for a server that does not answer.
TEST_F(StatusMirror, AStopEndsEveryWait) {
  s->config.threads = 1;
  ASSERT_EQ(0, winsvc_status(*s, "UPDATE Session SET stage='key';", kSlot, true));
  const int entries = std::min(16, 3 * static_cast<int>(platform::usableProcessors()) + 1);
  server->setMode("stall", entries);
  for (int i = 0; i < entries; ++i)
    ASSERT_EQ(0, winsvc_status(*s, "UPDATE Session SET errors=" + std::to_string(i) + ";", kSlot, false));
  while (statements().size() < static_cast<size_t>(entries) + 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s->run.cancelFlag.store(1);
  EXPECT_EQ(platform::code(platform::Result::Interrupted),
            winsvc_status(*s, "UPDATE Session SET stage='late';", kSlot, false));
  close_winsvc_threads(s->run, true);
  EXPECT_EQ(0, server->count("stalled"));
  EXPECT_EQ(0u, statements().count("UPDATE Session SET stage='late';"));
}

}  // namespace
