// The encrypted file format: known answers cross-checked with the openssl
// command line, the resync rule, digests, and the failure results.
#include "engine/runs/format/vorns3_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

#include "engine/foundation/keys/secret_records.h"
#include "platform/fs/file_handle.h"
#include "engine/runs/keyed_settings.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using Bytes = std::vector<uint8_t>;

using test::makeKeyedSettings;

using test::hex;

std::string fileKeyHex(const Settings& s, int type, int variant = 0) {
  SecretKey key;
  getFileEncryptionKey(s.config, s.secrets, key, type, variant);
  return hex(key.data(), 32);
}

// Runs `openssl enc <args> -nopad -K key` over the bytes.
Bytes opensslEnc(const TempDir& dir, const std::string& args, const std::string& keyHex, const Bytes& in) {
  writeFile(dir.file("ossl.in"), std::string(in.begin(), in.end()));
  const std::string cmd = "openssl enc " + args + " -nopad -K " + keyHex + " -in " + dir.file("ossl.in") +
                          " -out " + dir.file("ossl.out");
  EXPECT_EQ(0, test::runShell(cmd));
  std::string out = readFile(dir.file("ossl.out"));
  return Bytes(out.begin(), out.end());
}

FileDigest sha256(const uint8_t* p, size_t n) {
  FileDigest d{};
  unsigned len = 0;
  EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The magic and the payload, unpadded or padded to whole blocks.
Bytes magicPlus(const Bytes& payload, bool padded) {
  const size_t n = kAesMagicBytes + payload.size();
  Bytes s(padded ? (n + 15) / 16 * 16 : n, 0);
  std::memcpy(s.data(), kAesMagic, kAesMagicBytes);
  if (!payload.empty()) std::memcpy(s.data() + kAesMagicBytes, payload.data(), payload.size());
  return s;
}
Bytes stream(const Bytes& payload) { return magicPlus(payload, true); }

Bytes encrypt(const Settings& s, const Bytes& payload, uint16_t level = 0, int type = kKeyAccount) {
  Bytes out;
  EXPECT_EQ(0, aes_encrypt_memory(test::FileKey(s, type).key, payload, level, out, nullptr, nullptr));
  return out;
}

// Deciphers with the record's account file key (variant 0).
int decryptMemory(const Settings& s, std::span<const uint8_t> file, Bytes& payload, uint16_t& level) {
  return aes_decrypt_memory(s.config, s.run, test::FileKey(s).key, file, payload, level, nullptr, nullptr, "t");
}

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

TEST(EncryptedFormat, EmptyAndTinyPayloadsMatchOpensslEcbOfTheFirstBlock) {
  auto s = makeKeyedSettings();
  TempDir dir;
  const std::string key = fileKeyHex(*s, kKeyAccount);
  struct Case {
    size_t payload;
    size_t fileSize;
  } cases[] = {{0, 26}, {2, 26}, {3, 42}, {18, 42}, {19, 58}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload(c.payload, 0x41);
    Bytes file = encrypt(*s, payload, 7);
    ASSERT_EQ(c.fileSize, file.size());
    ASSERT_EQ(c.fileSize, encryptedFileSize(c.payload));
    // Header: little-endian length, then the level.
    EXPECT_EQ(Bytes({static_cast<uint8_t>(c.payload), 0, 0, 0, 0, 0, 0, 0, 7, 0}), Bytes(file.begin(), file.begin() + 10));
    // The first block is chained from zero: plain AES of magic + payload.
    const Bytes plain = stream(payload);
    const Bytes first(plain.begin(), plain.begin() + 16);
    EXPECT_EQ(opensslEnc(dir, "-aes-256-ecb", key, first), Bytes(file.begin() + 10, file.begin() + 26));
  }
  // Reading the empty file writes nothing and succeeds.
  Bytes out{1};
  uint16_t level = 0;
  EXPECT_EQ(0, decryptMemory(*s, encrypt(*s, {}), out, level));
  EXPECT_TRUE(out.empty());
}

TEST(EncryptedFormat, PlainCbcBetweenResyncPointsMatchesOpenssl) {
  auto s = makeKeyedSettings();
  TempDir dir;
  const std::string key = fileKeyHex(*s, kKeyAccount);
  // 2 zeros, 12 x 0xFF and 0x24 bring the window sum (1,000 after the magic)
  // to 4,096 at the 13th byte of the second block: the third block starts a
  // new chain from zero.
  Bytes payload = {0, 0};
  payload.insert(payload.end(), 12, 0xFF);
  payload.push_back(0x24);
  Bytes tail = randomBytes(60, 1);
  for (auto& b : tail) b |= 1;  // keep the sum off the next multiple for a while
  payload.insert(payload.end(), tail.begin(), tail.end());
  Bytes file = encrypt(*s, payload);
  Bytes plain = stream(payload);
  ASSERT_EQ(10 + plain.size(), file.size());
  Bytes head(plain.begin(), plain.begin() + 32), rest(plain.begin() + 32, plain.end());
  Bytes expected = opensslEnc(dir, "-aes-256-cbc -iv 00000000000000000000000000000000", key, head);
  Bytes second = opensslEnc(dir, "-aes-256-cbc -iv 00000000000000000000000000000000", key, rest);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(expected, Bytes(file.begin() + 10, file.end()));
  // The third block alone is plain AES of its plaintext.
  EXPECT_EQ(opensslEnc(dir, "-aes-256-ecb", key, Bytes(plain.begin() + 32, plain.begin() + 48)),
            Bytes(file.begin() + 42, file.begin() + 58));
}

TEST(EncryptedFormat, WindowSumAfterTheMagicIs1000AndZeroRunsResyncEveryBlock) {
  auto s = makeKeyedSettings();
  AesContext ctx;
  SecretKey key;
  getFileEncryptionKey(s->config, s->secrets, key, kKeyAccount, 0);
  ASSERT_EQ(0, aes_set_key(ctx, key.data(), 512));
  Bytes block = stream({0, 0});
  ASSERT_EQ(0, aes_cbc_encrypt_resync(block.data(), block.size(), ctx));
  EXPECT_EQ(1000, ctx.windowSum);
  EXPECT_EQ(-1, aes_cbc_encrypt_resync(block.data(), 15, ctx));

  // Once 8,196 zeros fill the window its sum is 0 and every zero block is
  // marked: all of them encipher to AES(0).
  TempDir dir;
  Bytes file = encrypt(*s, Bytes(20000, 0));
  Bytes zeroCipher = opensslEnc(dir, "-aes-256-ecb", fileKeyHex(*s, kKeyAccount), Bytes(16, 0));
  size_t sameAsEcb = 0;
  for (size_t off = file.size() - 16 * 600; off < file.size(); off += 16) {
    sameAsEcb += Bytes(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + 16) == zeroCipher;
  }
  EXPECT_EQ(600u, sameAsEcb);
}

// The chaining written out byte by byte, over AES-256-ECB blocks: the
// reference the format's fast paths must match.
Bytes referenceCipher(const Settings& s, const Bytes& payload) {
  SecretKey key;
  getFileEncryptionKey(s.config, s.secrets, key, kKeyAccount, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes plain = stream(payload), out(plain.size());
  std::vector<uint8_t> window(8196, 0);
  int32_t sum = 0;
  size_t pos = 0;
  uint8_t chain[16] = {};
  for (size_t off = 0; off < plain.size(); off += 16) {
    bool marked = false;
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) {
      const uint8_t b = plain[off + i];
      sum += b - window[pos];
      window[pos] = b;
      pos = (pos + 1) % 8196;
      marked |= sum % 4096 == 0;
      block[i] = b ^ chain[i];
    }
    int n = 0;
    EVP_EncryptUpdate(c, out.data() + off, &n, block, 16);
    if (marked) {
      std::memset(chain, 0, 16);
    } else {
      std::memcpy(chain, out.data() + off, 16);
    }
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(EncryptedFormat, ChainingMatchesAByteByByteReference) {
  auto s = makeKeyedSettings();
  // Random data, low-valued data (many resync points), zero runs, and runs of
  // 0xFF that push the window sum high.
  Bytes mixed = randomBytes(70000, 11);
  for (size_t i = 10000; i < 30000; ++i) mixed[i] &= 3;
  std::fill(mixed.begin() + 30000, mixed.begin() + 45000, 0);
  std::fill(mixed.begin() + 45000, mixed.begin() + 60000, 0xFF);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8195}, size_t{8196}, size_t{8197}, mixed.size()}) {
    Bytes payload(mixed.begin(), mixed.begin() + static_cast<long>(cut));
    Bytes file = encrypt(*s, payload);
    EXPECT_TRUE(Bytes(file.begin() + 10, file.end()) == referenceCipher(*s, payload)) << cut;
    Bytes back;
    uint16_t level = 0;
    ASSERT_EQ(0, decryptMemory(*s, file, back, level));
    EXPECT_TRUE(back == payload);
  }
}

TEST(EncryptedFormat, FileAndMemoryFormsAgreeAcrossPieceBoundaries) {
  auto s = makeKeyedSettings();
  const test::FileKey fileKey(*s);
  TempDir dir;
  const size_t piece = kAesPieceBytes - kAesMagicBytes;
  for (size_t size : {size_t{0}, size_t{1}, size_t{17}, piece, piece + 1}) {
    SCOPED_TRACE(size);
    Bytes payload = randomBytes(size, static_cast<uint32_t>(size));
    if (size > 1000) std::fill(payload.begin() + 500, payload.begin() + 20000, 0);  // resync runs inside pieces
    FileDigest memPlain, memCipher, filePlain, fileCipher;
    Bytes mem;
    ASSERT_EQ(0, aes_encrypt_memory(test::FileKey(*s).key, payload, 3, mem, &memPlain, &memCipher));
    writeFile(dir.file("p"), std::string(payload.begin(), payload.end()));
    {
      platform::FileHandle in, out;
      ASSERT_EQ(0u, in.open(dir.file("p"), platform::OpenMode::kRead));
      ASSERT_EQ(0u, out.open(dir.file("e"), platform::OpenMode::kCreateAlways));
      ASSERT_EQ(0, aes_encrypt_file(s->config, s->run, fileKey.key, in, out, &filePlain, &fileCipher, 3, false));
    }
    std::string onDisk = readFile(dir.file("e"));
    ASSERT_EQ(std::string(mem.begin(), mem.end()), onDisk);
    {  // no digest asked for: the same file
      platform::FileHandle in, out;
      ASSERT_EQ(0u, in.open(dir.file("p"), platform::OpenMode::kRead));
      ASSERT_EQ(0u, out.open(dir.file("e2"), platform::OpenMode::kCreateAlways));
      ASSERT_EQ(0, aes_encrypt_file(s->config, s->run, fileKey.key, in, out, nullptr, nullptr, 3, false));
    }
    EXPECT_TRUE(readFile(dir.file("e2")) == onDisk);
    EXPECT_EQ(memPlain, filePlain);
    EXPECT_EQ(memCipher, fileCipher);
    Bytes withMagic = magicPlus(payload, false);
    EXPECT_EQ(sha256(withMagic.data(), withMagic.size()), filePlain);
    EXPECT_EQ(sha256(mem.data() + 10, mem.size() - 10), fileCipher);

    // Decrypting: the cipher digest covers the bytes read, the plain digest
    // every deciphered byte, magic and padding included.
    FileDigest decCipher, decPlain;
    uint16_t level = 0;
    {
      platform::FileHandle in, out;
      ASSERT_EQ(0u, in.open(dir.file("e"), platform::OpenMode::kRead));
      ASSERT_EQ(0u, out.open(dir.file("d"), platform::OpenMode::kCreateAlways));
      ASSERT_EQ(0, aes_decrypt_file(s->config, s->run, fileKey.key, in, out, &decCipher, &decPlain, level, false, "t"));
    }
    EXPECT_EQ(3, level);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), readFile(dir.file("d")));
    EXPECT_EQ(fileCipher, decCipher);
    Bytes padded = stream(payload);
    EXPECT_EQ(sha256(padded.data(), padded.size()), decPlain);
  }
}

TEST(EncryptedFormat, FailuresGiveTheDocumentedResults) {
  auto s = makeKeyedSettings();
  Bytes payload = randomBytes(5000, 9);
  Bytes file = encrypt(*s, payload);
  Bytes out;
  uint16_t level = 0;

  // Wrong key: 13 without a byte of output.
  auto other = makeKeyedSettings();
  other->config.account = "mallory";
  EXPECT_EQ(kAesBadData, decryptMemory(*other, file, out, level));
  EXPECT_TRUE(out.empty());
  // Not this format at all.
  Bytes junk = randomBytes(200, 3);
  EXPECT_EQ(kAesBadData, decryptMemory(*s, junk, out, level));
  // Cut short: 13 after the short payload came out.
  Bytes cut(file.begin(), file.end() - 100);
  EXPECT_EQ(kAesBadData, decryptMemory(*s, cut, out, level));
  // Shorter than the header.
  EXPECT_EQ(38, decryptMemory(*s, Bytes(file.begin(), file.begin() + 9), out, level));
  // Extra cipher blocks after the payload: exactly L bytes, success.
  Bytes longer = file;
  longer.insert(longer.end(), 64, 0x5A);
  ASSERT_EQ(0, decryptMemory(*s, longer, out, level));
  EXPECT_EQ(payload, out);
  // Cancelled: -5.
  s->run.cancelFlag = 1;
  EXPECT_EQ(kAesCancelled, decryptMemory(*s, file, out, level));
}

// A thread keeps its keyed cipher from file to file: files of two keys
// deciphered in turn each open with their own key only, and one file
// deciphered twice in a row comes out the same (no chaining value or window
// carried over from the use before).
TEST(EncryptedFormat, FilesOfTwoKeysInTurnOnOneThread) {
  auto s = makeKeyedSettings();
  auto other = makeKeyedSettings();
  other->config.account = "mallory";
  Bytes payload = randomBytes(9000, 4);
  std::fill(payload.begin() + 3000, payload.begin() + 3400, 0);  // resync points
  const Bytes mine = encrypt(*s, payload), theirs = encrypt(*other, payload);
  ASSERT_NE(mine, theirs);
  const struct {
    Settings* settings;
    const Bytes* file;
    int result;
  } turns[] = {{s.get(), &mine, 0},           {s.get(), &mine, 0},   {other.get(), &theirs, 0},
               {other.get(), &mine, kAesBadData}, {other.get(), &theirs, 0}, {s.get(), &theirs, kAesBadData},
               {s.get(), &mine, 0}};
  for (size_t i = 0; i < std::size(turns); ++i) {
    SCOPED_TRACE(i);
    Bytes out;
    uint16_t level = 0;
    EXPECT_EQ(turns[i].result, decryptMemory(*turns[i].settings, *turns[i].file, out, level));
    if (turns[i].result == 0) {
      EXPECT_EQ(payload, out);
    }
  }
}

TEST(EncryptedFormat, KeyVariantIsFoundFromTheFirstBlock) {
  auto s = makeKeyedSettings();  // a key of 21 bytes: the variants differ
  s->config.portablekey = 1;       // enciphered with the tail cleared
  Bytes file = encrypt(*s, {1, 2, 3});
  s->config.portablekey = 0;
  EXPECT_EQ(1, matchingKeyVariant(s->config, s->secrets, file.data() + 10, kKeyAccount, 0));
  EXPECT_EQ(1, matchingKeyVariant(s->config, s->secrets, file.data() + 10, kKeyAccount, 1));
  s->config.account = "bob";
  EXPECT_EQ(-1, matchingKeyVariant(s->config, s->secrets, file.data() + 10, kKeyAccount, 0));
}

}  // namespace
}  // namespace vorn
