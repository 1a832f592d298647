// A program folder holding the tests' fake engine under the engine's name
// (fake_engine/fake_engine.cpp says what it does), the settings record that
// names the folder, and the service log in the folder.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

class FakeEngineFolder : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Puts the fake engine into folder (a program folder of its own) as "vorn".
  static void installFake(const std::string& folder);
  // The script for runs whose first argument is "-<name>" ("script": all others).
  void script(const std::string& name, const std::string& lines);
  // Each run's "nice=N arguments" line, in order.
  std::string calls() const;
  std::string log() const;

  // Starts program with args as the test's own child, output captured, and
  // reads until its output holds `ready` (bounded).
  std::unique_ptr<platform::ChildProcess> startUntil(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& ready);

  TempDir dir;
  Settings settings;
};

// Reads what the child writes until the text shows (bounded); true when it did.
bool readUntil(platform::ChildProcess& child, const std::string& text, std::string& seen);

}  // namespace vorn::test
