// A settings record with portal entries aimed at a recorder (each test's
// run has portal writers' state of its own), and the process's post pool put
// back to its start before and after each test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/control/portal/portal.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/control/portal/portal_recorder.h"
#include "support/test_support.h"

namespace vorn::test {

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_reset_for_tests();
    s.config.baseName = "vorn";
    s.config.account = "acct";
    s.config.computer = "pc-one";
    s.config.domain = "example.com";
    s.config.organization = "acme";
    s.config.path = dir.path();
    s.config.threads = 1;
    s.run.portal_ready.store(true);
  }
  void TearDown() override { portal_reset_for_tests(); }

  // Portal entry aimed at the recorder; host may carry "user:password@".
  void aim(int entry, const PortalRecorder& at, int version, int proto = 2, const std::string& login = "") {
    writeFile(dir.file("vorn.crt"), readFile(at.caFile()));
    const auto i = static_cast<size_t>(entry);
    s.config.portalProtocol[i] = static_cast<uint16_t>(proto);
    s.config.portalPort[i] = static_cast<uint16_t>(at.port());
    s.config.portalVersion[i] = static_cast<uint16_t>(version);
    ASSERT_EQ(0, encipherSecret(s.config, s.secrets.portalHost[i], login + "127.0.0.1", true, "portal host"));
  }

  TempDir dir;
  Settings s;
};

}  // namespace vorn::test
