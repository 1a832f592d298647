// Compress-then-encrypt and back, between files and buffers: the zlib payload
// checked against Python's zlib both ways, the stored-as-is rules, and that a
// failed decryption never touches its target.
#include "engine/runs/format/local_transforms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <random>

#include "engine/foundation/keys/secret_records.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/runs/keyed_settings.h"
#include "platform/fs/create_file.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using Bytes = std::vector<uint8_t>;

using test::makeKeyedSettings;

std::string text(size_t n) {  // compressible, like a log or a document
  std::string out;
  std::mt19937 rng(7);
  static const char* words[] = {"vault ", "block ", "restore ", "catalogue ", "session\n", "backup ", "key "};
  while (out.size() < n) out += words[rng() % 7];
  out.resize(n);
  return out;
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Debian's interpreter when present (a version manager's shim is slow to start).
std::string python() { return platform::pathExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint16_t headerLevel(const std::string& file) {
  return static_cast<uint16_t>(static_cast<uint8_t>(file[8]) | (static_cast<uint8_t>(file[9]) << 8));
}

// Everything in a folder except the named files (temporaries left behind).
std::vector<std::string> strays(const std::string& folder, std::vector<std::string> expected) {
  std::vector<platform::DirEntry> entries;
  (void)platform::listDirectory(folder, entries);  // an absent folder lists nothing
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (std::find(expected.begin(), expected.end(), e.name) == expected.end()) out.push_back(e.name);
  }
  return out;
}

// The payload of an encrypted file, still compressed.
Bytes payloadOf(Settings& s, const std::string& file) {
  Bytes payload;
  uint16_t level = 0;
  const test::FileKey key(s);
  EXPECT_EQ(0, aes_decrypt_memory(s.config, s.run, key.key, bytesOf(file), payload, level, nullptr, nullptr, "t"));
  return payload;
}

class Transforms : public ::testing::Test {
 protected:
  std::unique_ptr<Settings> s = makeKeyedSettings();
  TempDir dir;

  int encryptFile(const std::string& content, int level, const std::string& out = "enc") {
    writeFile(dir.file("in"), content);
    FileDigest plain, cipher;
    return LocalEncryptFile(s->config, s->secrets, s->run, dir.file("in"), dir.file(out), &plain, &cipher, kKeyAccount,
                            false, "in", level, false);
  }
  int decryptBuffer(std::span<const uint8_t> enc, Bytes& back) {
    return LocalDecryptBuffer(s->config, s->secrets, s->run, enc, back, nullptr, nullptr, kKeyAccount, "restore");
  }
  int decryptFile(const std::string& in, const std::string& out) {
    FileDigest a, b;
    return LocalDecryptFile(s->config, s->secrets, s->run, dir.file(in), dir.file(out), &a, &b, kKeyAccount, false,
                            false, "restore");
  }
};

TEST_F(Transforms, CompressionRulesAndTheHeaderLevel) {
  struct Case {
    std::string content;
    int level;
    uint16_t header;
  } cases[] = {
      {text(256), 6, 0},          // at most 256 bytes: never compressed
      {text(257), 6, 6},          // compressible and over 256
      {text(100000), 0, 0},       // level 0
      {noise(100000, 1), 6, 0},   // does not shrink: stored as it is
      {text(4300000), 1, 1},      // more than one 4 MiB piece of deflate input
      {text((9u << 20) + 3), 5, 5},  // deflated in pieces on several threads
      {noise(5u << 20, 5), 5, 0},    // the same, and not smaller: stored as it is
      // A block of 1 MiB with a compressible part at either end is
      // compressed whole; one of noise only is stored as it is.
      {noise(786432, 2) + text(262144), 6, 6},
      {text(262144) + noise(786432, 3), 6, 6},
      {noise(1048576, 4), 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.content.size()) + " level " + std::to_string(c.level));
    ASSERT_EQ(0, encryptFile(c.content, c.level));
    const std::string enc = readFile(dir.file("enc"));
    EXPECT_EQ(c.header, headerLevel(enc));
    EXPECT_TRUE(strays(dir.path(), {"in", "enc", "out"}).empty());
    // The buffer form (another deflater) takes the same decision, and each
    // form reads what the other wrote.
    Bytes mem;
    ASSERT_EQ(0, LocalEncryptBuffer(s->config, s->secrets, bytesOf(c.content), mem, nullptr, nullptr,
                                    kKeyAccount, c.level, "in"));
    EXPECT_EQ(c.header, headerLevel(std::string(mem.begin(), mem.end())));
    ASSERT_EQ(0, decryptFile("enc", "out"));
    EXPECT_TRUE(readFile(dir.file("out")) == c.content);
    writeFile(dir.file("enc"), std::string(mem.begin(), mem.end()));
    ASSERT_EQ(0, decryptFile("enc", "out"));
    EXPECT_TRUE(readFile(dir.file("out")) == c.content);
    Bytes back;
    ASSERT_EQ(0, decryptBuffer(bytesOf(enc), back));
    EXPECT_TRUE(back == bytesOf(c.content));
  }
}

// The block forms keep their buffers from one block to the next (the
// backup's and the restore's threads do): a block written or read into a
// buffer that held a larger, a smaller or a failed block gives exactly the
// bytes a fresh buffer gets, and a failed read leaves the buffer empty.
TEST_F(Transforms, BuffersKeptFromBlockToBlockGiveWhatFreshOnesGive) {
  const std::string blocks[] = {
      text(1048576),         // compressed
      noise(1048576, 11),    // stored as it is
      text(300),             // compressed, far shorter than the buffers
      std::string(200, 'a'),  // below the compression floor: stored
      "",                    // empty
      noise(70000, 12) + text(500000),
      text(17),
  };
  Bytes mem, back;
  for (const std::string& block : blocks) {
    SCOPED_TRACE(std::to_string(block.size()) + " bytes");
    Bytes fresh;
    ASSERT_EQ(0, LocalEncryptBuffer(s->config, s->secrets, bytesOf(block), fresh, nullptr, nullptr,
                                    kKeyAccount, 6, "in"));
    ASSERT_EQ(0, LocalEncryptBuffer(s->config, s->secrets, bytesOf(block), mem, nullptr, nullptr,
                                    kKeyAccount, 6, "in"));
    EXPECT_TRUE(mem == fresh);
    ASSERT_EQ(0, decryptBuffer(mem, back));
    EXPECT_TRUE(back == bytesOf(block));
    // A copy cut inside its header, and one whose first cipher block is
    // damaged, fail and leave the buffer empty.
    Bytes damaged = mem;
    damaged[12] ^= 0x40;
    for (const Bytes& bad : {Bytes(mem.begin(), mem.begin() + 9), damaged}) {
      Bytes held = back;
      EXPECT_NE(0, decryptBuffer(bad, held));
      EXPECT_TRUE(held.empty());
    }
  }
}

// A block that begins like a compressed file (gzip, PNG, zip) is stored as
// it is, however well the rest would deflate; one that only contains such a
// head further on is compressed. Both read back.
TEST_F(Transforms, BlocksThatBeginLikeCompressedFilesAreStoredAsTheyAre) {
  const struct {
    std::string content;
    uint16_t header;
  } cases[] = {
      {std::string("\x1f\x8b", 2) + text(100000), 0},
      {std::string("\x89PNG") + text(3000), 0},
      {std::string("PK\x03\x04") + text(3000), 0},
      {text(3000) + std::string("\x1f\x8b", 2) + text(3000), 6},
  };
  for (const auto& c : cases) {
    Bytes mem, back;
    ASSERT_EQ(0, LocalEncryptBuffer(s->config, s->secrets, bytesOf(c.content), mem, nullptr, nullptr,
                                    kKeyAccount, 6, "in"));
    EXPECT_EQ(c.header, headerLevel(std::string(mem.begin(), mem.end())));
    ASSERT_EQ(0, decryptBuffer(mem, back));
    EXPECT_TRUE(back == bytesOf(c.content));
  }
}

// Files up to 64 MiB are compressed in one call, larger ones part by part
// (or through zlib's stream on one core): both read back to the same bytes.
TEST_F(Transforms, AFileOverTheWholeFileLimitStreams) {
  const std::string content = text((64u << 20) + 4099);
  ASSERT_EQ(0, encryptFile(content, 1));
  EXPECT_EQ(1, headerLevel(readFile(dir.file("enc"))));
  ASSERT_EQ(0, decryptFile("enc", "out"));
  EXPECT_TRUE(readFile(dir.file("out")) == content);
}

TEST_F(Transforms, ZlibPayloadAgreesWithPythonBothWays) {
  const std::string content = text(300000);
  ASSERT_EQ(0, encryptFile(content, 5));
  Bytes payload = payloadOf(*s, readFile(dir.file("enc")));
  writeFile(dir.file("ours.z"), std::string(payload.begin(), payload.end()));
  writeFile(dir.file("plain"), content);
  // One interpreter run: inflate ours, and deflate the plain text (window 15,
  // memory level 8) for us to inflate.
  ASSERT_EQ(0, test::runShell(python() + " -c \"import zlib,sys; a=sys.argv; "
                              "open(a[2],'wb').write(zlib.decompress(open(a[1],'rb').read())); "
                              "o=zlib.compressobj(9, zlib.DEFLATED, 15, 8); d=open(a[3],'rb').read(); "
                              "open(a[4],'wb').write(o.compress(d)+o.flush())\" " +
                              dir.file("ours.z") + " " + dir.file("py.out") + " " + dir.file("plain") + " " +
                              dir.file("py.z")));
  EXPECT_TRUE(readFile(dir.file("py.out")) == content);
  Bytes inflated;
  ASSERT_EQ(0, decompressBuffer(bytesOf(readFile(dir.file("py.z"))), inflated));
  EXPECT_TRUE(inflated == bytesOf(content));
  platform::FileHandle in, out;
  ASSERT_EQ(0u, in.open(dir.file("py.z"), platform::OpenMode::kRead));
  ASSERT_EQ(0u, out.open(dir.file("inflated"), platform::OpenMode::kCreateAlways));
  ASSERT_EQ(0, decompressFile(s->run, in, out, false));
  ASSERT_EQ(out.close(), 0u);
  EXPECT_TRUE(readFile(dir.file("inflated")) == content);
}

// The whole-buffer forms (libdeflate) write and read ordinary zlib streams:
// zlib inflates what they wrote and they inflate what zlib wrote, also data
// that shrinks far beyond the first guess of its inflated size.
TEST_F(Transforms, BufferStreamsAreZlibStreamsBothWays) {
  for (const std::string& content : {text(300000), noise(70000, 3), std::string(4 << 20, 'a'), std::string()}) {
    for (int level : {1, 5, 9}) {
      const Bytes plain = bytesOf(content);
      Bytes ours;
      ASSERT_EQ(0, compressBuffer(plain, level, ours));
      Bytes byZlib(plain.size() + 1);
      uLongf size = byZlib.size();
      ASSERT_EQ(Z_OK, uncompress(byZlib.data(), &size, ours.data(), ours.size())) << level;
      byZlib.resize(size);
      EXPECT_TRUE(byZlib == plain) << level;

      Bytes theirs(compressBound(plain.size()));
      uLongf theirSize = theirs.size();
      ASSERT_EQ(Z_OK, compress2(theirs.data(), &theirSize, plain.data(), plain.size(), level));
      theirs.resize(theirSize);
      Bytes inflated;
      ASSERT_EQ(0, decompressBuffer(theirs, inflated)) << level;
      EXPECT_TRUE(inflated == plain) << level;
    }
  }
}

TEST_F(Transforms, ZlibStreamEdgeCases) {
  Bytes out;
  EXPECT_EQ(kZlibDataError, decompressBuffer({}, out));  // an empty input never ended a stream
  Bytes z;
  ASSERT_EQ(0, compressBuffer(bytesOf(text(5000)), 9, z));
  EXPECT_EQ(kZlibDataError, decompressBuffer(Bytes(z.begin(), z.end() - 10), out));  // cut short
  Bytes trailing = z;
  trailing.insert(trailing.end(), {1, 2, 3});
  ASSERT_EQ(0, decompressBuffer(trailing, out));  // bytes after the stream end are ignored
  EXPECT_TRUE(out == bytesOf(text(5000)));
  EXPECT_EQ(kZlibStreamError, compressBuffer(bytesOf(text(10)), 12, z));  // a bad level
}

TEST_F(Transforms, FailedDecryptionLeavesTheTargetUntouched) {
  const std::string content = text(600000);
  ASSERT_EQ(0, encryptFile(content, 6));
  const std::string enc = readFile(dir.file("enc"));
  struct Case {
    const char* name;
    std::string file;
    int result;
  } cases[] = {
      {"wrong key", "", kTransformDecryptFailed},
      {"truncated", enc.substr(0, enc.size() - 1000), kTransformDecryptFailed},
      {"damaged deflate", "", kTransformDecompressFailed},
      {"cancelled", enc, kTransformDecryptFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = makeKeyedSettings();
    std::string name = c.name;
    if (name == "wrong key") {
      settings->config.account = "mallory";
      c.file = enc;
    } else if (name == "damaged deflate") {
      Bytes payload = payloadOf(*s, enc);
      payload[payload.size() / 2] ^= 0x55;
      Bytes again;
      ASSERT_EQ(0, aes_encrypt_memory(test::FileKey(*s).key, payload, 6, again, nullptr, nullptr));
      c.file.assign(again.begin(), again.end());
    } else if (name == "cancelled") {
      settings->run.cancelFlag = 1;
    }
    writeFile(dir.file("case"), c.file);
    writeFile(dir.file("target"), "the previous version");
    FileDigest a, b;
    EXPECT_EQ(c.result, LocalDecryptFile(settings->config, settings->secrets, settings->run, dir.file("case"),
                                         dir.file("target"), &a, &b, kKeyAccount, false, false, "restore"));
    EXPECT_EQ("the previous version", readFile(dir.file("target")));
    EXPECT_TRUE(strays(dir.path(), {"in", "enc", "case", "target"}).empty());
  }
}

TEST_F(Transforms, SmallCompressedPayloadThatDoesNotInflateIsTakenAsStored) {
  for (size_t size : {size_t{200}, size_t{300}}) {
    SCOPED_TRACE(size);
    Bytes raw = bytesOf(noise(size, 5));
    Bytes enc;
    ASSERT_EQ(0, aes_encrypt_memory(test::FileKey(*s).key, raw, 6, enc, nullptr, nullptr));
    writeFile(dir.file("enc"), std::string(enc.begin(), enc.end()));
    const int expected = size <= 256 ? 0 : kTransformDecompressFailed;
    EXPECT_EQ(expected, decryptFile("enc", "out"));
    Bytes back;
    EXPECT_EQ(expected, decryptBuffer(enc, back));
    if (expected == 0) {
      EXPECT_TRUE(bytesOf(readFile(dir.file("out"))) == raw);
      EXPECT_TRUE(back == raw);
    }
  }
}

TEST_F(Transforms, OtherKeyVariantIsTriedOnlyWhenTheMagicDoesNotMatch) {
  s->config.portablekey = 1;  // written with the key tail cleared
  ASSERT_EQ(0, encryptFile(text(4000), 5));
  s->config.portablekey = 0;
  ASSERT_EQ(0, decryptFile("enc", "out"));
  EXPECT_EQ(1, currentKeyVariant(s->run));
  EXPECT_TRUE(readFile(dir.file("out")) == text(4000));
  // A wrong key leaves the process's choice alone.
  s->config.account = "mallory";
  EXPECT_EQ(kTransformDecryptFailed, decryptFile("enc", "out2"));
  EXPECT_EQ(1, currentKeyVariant(s->run));
  EXPECT_FALSE(platform::pathExists(dir.file("out2")));
}

TEST_F(Transforms, OpenFailuresGiveTheirCodes) {
  FileDigest a, b;
  EXPECT_EQ(-1, LocalEncryptFile(s->config, s->secrets, s->run, dir.file("missing"), dir.file("enc"), &a, &b,
                                 kKeyAccount, false, "missing", 5, false));
  EXPECT_EQ(-1, decryptFile("missing", "out"));
  s->config.keepfreemb = INT64_MAX / 2;  // no volume has that much room
  EXPECT_EQ(-3, encryptFile(text(1000), 5));
  EXPECT_FALSE(platform::pathExists(dir.file("enc")));
  // A header that cannot be read whole: the Windows error of the read.
  writeFile(dir.file("short"), "123");
  s->config.keepfreemb = 0;
  EXPECT_EQ(38, decryptFile("short", "out"));
}

TEST_F(Transforms, VORNCreateFileOpensTestReadsAndRefuses) {
  writeFile(dir.file("f"), "hello");
  platform::FileHandle f = platform::VORNCreateFile(dir.file("f"), platform::kGenericRead, platform::kFileShareRead,
                                                    platform::kOpenExisting, true);
  ASSERT_TRUE(f.valid());
  char buf[5];
  EXPECT_EQ(5, f.read(buf, 5));  // rewound after the test read
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_FALSE(
      platform::VORNCreateFile(dir.file("nope"), platform::kGenericRead, 0, platform::kOpenExisting, false).valid());
  EXPECT_EQ(2u, platform::getLastError());
  EXPECT_FALSE(platform::VORNCreateFile(dir.path(), platform::kGenericRead, platform::kFileShareRead,
                                        platform::kOpenExisting, false)
                   .valid());
  platform::FileHandle w =
      platform::VORNCreateFile(dir.file("new"), platform::kGenericWrite, 0, platform::kCreateNew, false);
  ASSERT_TRUE(w.valid());
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("new").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(
      platform::VORNCreateFile(dir.file("new"), platform::kGenericWrite, 0, platform::kCreateNew, false).valid());
}

TEST_F(Transforms, FolderTreeRoundTripAndAccountKeyArchives) {
  (void)platform::makeDirectory(dir.file("src"));  // one already there serves as well
  (void)platform::makeDirectory(dir.file("src/sub"));  // one already there serves as well
  writeFile(dir.file("src/a.txt"), text(5000));
  writeFile(dir.file("src/sub/b.bin"), noise(3000, 2));
  uint64_t counter = 0;
  EXPECT_EQ(0, cryptFolderTree(*s, dir.file("src"), dir.file("enc/tree"), false, counter));
  EXPECT_EQ(2u, counter);
  EXPECT_EQ(0, cryptFolderTree(*s, dir.file("enc/tree"), dir.file("dec"), true, counter));
  EXPECT_TRUE(readFile(dir.file("dec/a.txt")) == text(5000));
  EXPECT_TRUE(readFile(dir.file("dec/sub/b.bin")) == noise(3000, 2));
  // A source named through a link is what the link names; links inside the
  // tree are skipped.
  std::filesystem::create_symlink(dir.file("src/a.txt"), dir.file("file-link"));
  std::filesystem::create_directory_symlink(dir.file("src"), dir.file("tree-link"));
  std::filesystem::create_symlink(dir.file("src/a.txt"), dir.file("src/inner-link"));
  counter = 0;
  EXPECT_EQ(0, cryptFolderTree(*s, dir.file("file-link"), dir.file("one.enc"), false, counter));
  EXPECT_EQ(1u, counter);
  EXPECT_TRUE(platform::statPath(dir.file("one.enc")).isRegular);
  counter = 0;
  EXPECT_EQ(0, cryptFolderTree(*s, dir.file("tree-link"), dir.file("linked"), false, counter));
  EXPECT_EQ(2u, counter);
  EXPECT_FALSE(platform::pathExists(dir.file("linked/inner-link")));
  // A file that is not encrypted cannot be decrypted: not counted, and the
  // walk goes on.
  writeFile(dir.file("enc/tree/plain.txt"), "not encrypted");
  counter = 0;
  int failedEntries = 0;
  EXPECT_EQ(platform::code(platform::Result::Failed),
            cryptFolderTree(*s, dir.file("enc/tree"), dir.file("dec2"), true, counter, &failedEntries));
  EXPECT_EQ(1, failedEntries);
  EXPECT_EQ(2u, counter);
  EXPECT_EQ(kCryptTreeEmptyPath, cryptFolderTree(*s, "", dir.file("x"), true, counter));

  // The account key: readable with the same base name and account only.
  writeFile(dir.file("db"), text(10000));
  ASSERT_EQ(0, encryptFileWithAccountKey(*s, dir.file("db"), dir.file("db.enc"), 5));
  ASSERT_EQ(0, decryptFileWithAccountKey(*s, dir.file("db.enc"), dir.file("db.out")));
  EXPECT_TRUE(readFile(dir.file("db.out")) == text(10000));
  s->config.account = "bob";
  EXPECT_EQ(kTransformDecryptFailed, decryptFileWithAccountKey(*s, dir.file("db.enc"), dir.file("db.out2")));
}

}  // namespace
}  // namespace vorn
