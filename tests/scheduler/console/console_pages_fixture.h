// The console's page handlers called directly, as the dispatcher calls them:
// a real service record over a program folder of the test's own (an INI
// file, a key chain made by the key chain writers, the service log), a
// private snapshot per request, and the settings lock held around the rows
// that the dispatcher holds it for.
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/pages/page_handlers.h"
#include "scheduler/console/recorded_reply.h"
#include "scheduler/service/service_identity.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_state.h"
#include "scheduler/service/settings_snapshot.h"
#include "scheduler/support/json_text.h"
#include "support/test_support.h"

namespace vorn::test {

inline constexpr const char* kConsolePassword = "Console-Pass-77";
inline constexpr const char* kEncryptionKey = "Enc-Key-Alpha-9";
inline constexpr const char* kSmtpPassword = "Smtp-Secret-31";

struct PageReply {
  bool ok = false;
  std::string text;
};

class PageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    service::splitModulePath(state.id, dir.file("vorn_scheduler"), dir.path());
    previousLog = service::serviceLogFile();
    service::setServiceLogFile(dir.file("vorn_scheduler.log"));
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\nbefore=echo old\n");
    service::ServiceSettings& s = state.settings;
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    ASSERT_EQ(0,
              setKeyChainEntry(s.config, s.secrets, 0, kKcIdentity, "", "pc-one", "acct", "example.com", "", "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcKeyPassword, "", "", "", kConsolePassword, "", "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcEncryptionKey, "", "", "", kEncryptionKey, "", "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcSmtpPassword, "", "", "", kSmtpPassword, "", "", 0, 0));
    load();
    console::consoleLoginGuard(state).times = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1000,
                                               std::chrono::milliseconds(0)};
  }
  void TearDown() override { service::setServiceLogFile(previousLog); }

  // The service's record read from the files, as the service start reads it.
  void load() {
    std::lock_guard<std::mutex> held(state.settingsLock);
    service::ServiceSettings& s = state.settings;
    service::resetServiceSettings(s, state.selectionRun);
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    s.config.iniPath = iniPathOf(s.config);
    ASSERT_EQ(0, parseINI(s.config, s.config.iniPath));
    ASSERT_EQ(0, readKeyChain(s.config, s.secrets, keyChainPath(s.config)));
  }

  // One request to the row's handler, found in the page set by its name.
  PageReply call(const std::string& row, const std::string& body = "", const std::string& method = "POST") {
    console::ConsoleHandler handler = nullptr;
    for (const console::ConsoleHandlerEntry& e : console::pageHandlers())
      if (row == e.row) handler = e.handler;
    EXPECT_NE(nullptr, handler) << row;
    PageReply result;
    if (handler == nullptr) return result;
    const service::SettingsView snapshot = service::serviceSettingsView(state);
    std::string reply;
    console::ConsoleCall c{state, snapshot, row, method, body, reply, stream, "127.0.0.1"};
    if (kDispatcherLocked.count(row) != 0) {
      std::lock_guard<std::mutex> held(state.settingsLock);
      result.ok = handler(c);
    } else {
      result.ok = handler(c);
    }
    // A failed row with a fixed reply answers the handler's reason (dispatcher).
    result.text = !result.ok && !c.failReply.empty() ? c.failReply : reply;
    return result;
  }

  // A form body of hexadecimal values, as the console's forms send it.
  static std::string form(std::initializer_list<std::pair<const char*, std::string>> vars) {
    std::string body;
    for (const auto& [name, value] : vars) body += (body.empty() ? "" : "&") + std::string(name) + "=" + scheduler::hexEncode(value);
    return body;
  }

  // Every settings file of the folder, for byte-for-byte comparisons.
  std::string files() const {
    return readIfThere(dir.file("vorn.ini")) + "|" + readIfThere(dir.file("vorn.key")) + "|" +
           readIfThere(dir.file("vorn.sel"));
  }
  static std::string readIfThere(const std::string& path) {
    return platform::pathExists(path) ? readFile(path) : std::string("<none>");
  }

  // The INI values of a configuration, as the INI writer lays them out at a fixed time.
  static std::string iniValues(const SettingsConfig& config) {
    std::tm fixed{};
    fixed.tm_year = 126;
    fixed.tm_mday = 1;
    int failed = 0;
    return formatINI(config, fixed, failed);
  }
  // A record read back from the files on disk.
  std::unique_ptr<Settings> onDisk() const {
    auto s = std::make_unique<Settings>();
    s->config.path = dir.path();
    s->config.baseName = "vorn";
    EXPECT_EQ(0, parseINI(s->config, iniPathOf(s->config)));
    EXPECT_EQ(0, readKeyChain(s->config, s->secrets, keyChainPath(s->config)));
    return s;
  }
  std::string liveIni() {
    std::lock_guard<std::mutex> held(state.settingsLock);
    return iniValues(state.settings.config);
  }
  std::string serviceLog() const { return readIfThere(dir.file("vorn_scheduler.log")); }

  inline static const std::set<std::string> kDispatcherLocked = {
      "start_wizard", "end_wizard", "sel_day", "set_show_expert", "set_show_host", "initialization",
      "save_smtp_password", "saving_email_tab_data", "saving_settings_tab_data", "saving_disk_image_tab_data",
      "saving_expert_tab_data", "encryption_key_validation", "password_validation", "saving_schedule_tab_data",
      "saving_host_client_tab_data", "saving_host_server_tab_data", "saving_host_web_portal_tab_data",
      "json_image_state"};

  TempDir dir;
  service::ServiceState state;
  RecordedReply stream;
  std::string previousLog;
};

}  // namespace vorn::test
