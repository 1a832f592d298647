/*
 * Runs the Python download server as a child process and makes the packages, keys and signatures
 * it serves. Server and tests share one temporary folder: publish writes below its www folder, and
 * requests reads back the log kept there. makeZip lets libzip write a package to a file and
 * returns its bytes. Signer holds one Ed25519 key for its lifetime, and its signatures fit the
 * public key that publicPem gives out.
 */
#include "engine/control/upgrade/upgrade_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/fs/files.h"

namespace vorn::test {

UpgradeServer::UpgradeServer() {
  port_ = startPortServer(child_, {"/usr/bin/python3", std::string(VORN_FIXTURES) + "/upgrade/upgrade_server.py", dir_.path()},
                          dir_.file("server.err"));
}

UpgradeServer::~UpgradeServer() {
  if (child_.started() && !child_.reaped()) (void)platform::stopChild(child_, std::chrono::milliseconds(2000));
}

void UpgradeServer::publish(const std::string& name, const std::string& bytes) const {
  writeFile(dir_.file("www/" + name), bytes);
}

void UpgradeServer::withdraw(const std::string& name) const {
  EXPECT_TRUE(platform::removeFile(dir_.file("www/" + name)).ok());
}

std::string UpgradeServer::requests() const {
  return platform::pathExists(dir_.file("requests.log")) ? readFile(dir_.file("requests.log")) : std::string();
}

int UpgradeServer::count(const std::string& requestLine) const {
  const std::string all = requests();
  int n = 0;
  // Only whole lines count: the added line break keeps "GET /p.zip 20" from matching "GET /p.zip
  // 200", and the check below rejects a match that begins inside a line.
  for (size_t at = all.find(requestLine + "\n"); at != std::string::npos; at = all.find(requestLine + "\n", at + 1))
    if (at == 0 || all[at - 1] == '\n') ++n;
  return n;
}

std::string makeZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const std::string path = dir.file("package.zip");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(nullptr, z);
  if (z == nullptr) return {};
  for (const ZipEntry& e : entries) {
    // The source borrows the entry's bytes, and libzip reads them only in zip_close, so the
    // entries must outlive that call.
    zip_source_t* source = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << e.name;
    // libzip owns the source only once the entry is added; after a failure it is still ours to
    // free.
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // The Unix mode goes into the upper 16 bits: 0100755 is 0x81ED and is stored as 0x81ED0000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  EXPECT_EQ(0, zip_close(z));
  return readFile(path);
}

Signer::Signer() { key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::publicPem() const {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), static_cast<EVP_PKEY*>(key_));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Signer::sign(const std::string& bytes) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // With no output buffer this call only reports the signature's length, 64 bytes for Ed25519.
  EVP_DigestSign(context.get(), nullptr, &length, data, bytes.size());
  std::string signature(length, '\0');
  EXPECT_EQ(1, EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                              bytes.size()));
  signature.resize(length);
  return signature;
}

}  // namespace vorn::test
