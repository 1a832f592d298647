// A settings record with an identity and a file-encryption key, shared by the
// tests of the encrypted format and the file transforms.
#pragma once
#include <memory>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/settings.h"

namespace vorn::test {

inline std::unique_ptr<Settings> makeKeyedSettings() {
  auto s = std::make_unique<Settings>();
  s->config.baseName = "vorn";
  s->config.account = "alice";
  s->config.keepfreemb = 0;
  EXPECT_EQ(0, encipherSecret(s->config, s->secrets.EKey, "correct horse battery", true, "test"));
  return s;
}

// The file key of a record (getFileEncryptionKey, variant 0), for the
// encryptions that take the key made.
struct FileKey {
  explicit FileKey(const Settings& s, int type = kKeyAccount) {
    getFileEncryptionKey(s.config, s.secrets, key, type, 0);
  }
  SecretKey key;
};

}  // namespace vorn::test
