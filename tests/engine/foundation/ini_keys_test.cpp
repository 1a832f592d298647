// The INI reader: the key table's matching rules, value forms and checks, and
// the file's encodings.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/ini_key_table.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/text/text.h"
#include "foundation_test_helpers.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

struct IniCase {
  const char* name;
  const char* text;       // UTF-8, written as the file
  int rc;                 // parseINI's result
  const char* message;    // a text that must be logged ({path} = the file), or ""
  std::function<void(const Settings&)> check;
};

void prepare(Settings& s, const TempDir& dir) {
  setRunDefaults(s.config);
  s.config.path = dir.path();
  s.config.baseName = "t";
}

const std::string kSyntax = "Syntax error encountered in INI file [{path}], ";

}  // namespace

TEST(IniKeys, EdgeCaseTable) {
  const IniCase cases[] = {
      {"blanks separate key and value", "delay 180\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(180, s.config.delay); }},
      {"a beginning of the name is enough", "sch=3\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(3, s.config.schedule); }},
      {"case is ignored", "SMTP_HOST=mail\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ("mail", s.config.smtp_host); }},
      {"an empty key is the first entry", "=x\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ("x", s.config.organization); }},
      {"port reaches portablekey first", "port=5\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(5, s.config.portablekey); }},
      {"local matches the ignored localuser", "local=1\r\ndelay=9\r\n", 0, "",
       [](const Settings& s) {
         EXPECT_EQ(1, s.config.localfirst);
         EXPECT_EQ(0, s.config.dolocal);
         EXPECT_EQ(9, s.config.delay);
       }},
      {"a full entry takes a longer key", "localfirstflag=0\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(0, s.config.localfirst); }},
      {"a full entry refuses a shorter key", "localf=0\r\ndelay=9\r\n", -101,
       "char[l] Syntax error encountered in INI file [{path}] starting with line [localf]",
       [](const Settings& s) { EXPECT_EQ(1, s.config.localfirst); }},
      {"compression above 9", "compression=12\r\n", -101, "illegal compress value (expecting number in range [0..9])",
       [](const Settings& s) { EXPECT_EQ(5, s.config.compression); }},
      {"compression below 0", "compression=-1\r\n", -101, "illegal compress value",
       [](const Settings& s) { EXPECT_EQ(5, s.config.compression); }},
      {"logdays 0", "logdays=0\r\n", -101, "illegal logdays value (expecting number in range [1...])",
       [](const Settings& s) { EXPECT_EQ(4294967295u, s.config.logdays); }},
      {"logdays -1 is the unsigned maximum", "logdays=-1\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(4294967295u, s.config.logdays); }},
      {"negative retention", "retention=-5\r\n", 0, "", [](const Settings& s) { EXPECT_EQ(5, s.config.retention); }},
      {"zero retention", "retention=0\r\n", -101, "retention cannot be zero",
       [](const Settings& s) { EXPECT_EQ(30, s.config.retention); }},
      {"inactivity above 168", "inactivity=200\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(168, s.config.inactivity); }},
      {"inactivity below 4", "inactivity=1\r\n", 0, "", [](const Settings& s) { EXPECT_EQ(4, s.config.inactivity); }},
      {"monfri hour out of range", "monfri=25.00\r\n", -101, "illegal monfri value (expecting something like 14.30)",
       [](const Settings& s) { EXPECT_EQ(25, s.config.monfrihr); }},
      {"monfri without hour", "monfri=.30\r\n", -101, "illegal monfri value",
       [](const Settings& s) {
         EXPECT_EQ(0, s.config.monfrihr);
         EXPECT_EQ(0, s.config.monfrimin);
       }},
      {"monfri without dot", "monfri=1430\r\n", -101, "illegal monfri value",
       [](const Settings& s) { EXPECT_EQ(0, s.config.monfrihr); }},
      {"pausesatsun", "pausesatsun=07.45\r\n", 0, "",
       [](const Settings& s) {
         EXPECT_EQ(7, s.config.pausesatsunhr);
         EXPECT_EQ(45, s.config.pausesatsunmin);
       }},
      {"waituntil", "waituntil=31/12/2024\r\n", 0, "",
       [](const Settings& s) {
         EXPECT_EQ(31, s.config.waituntilday);
         EXPECT_EQ(12, s.config.waituntilmonth);
         EXPECT_EQ(2024, s.config.waituntilyear);
       }},
      {"waituntil month out of range", "waituntil=12/31/2024\r\n", -101,
       "illegal waituntil value (expecting something like 01/01/2001)",
       [](const Settings& s) { EXPECT_EQ(31, s.config.waituntilmonth); }},
      {"waituntil with one slash", "waituntil=12/2024\r\n", -101,
       "illegal waituntil value (expecting something like 01/01/2001 and found '12/2024')",
       [](const Settings& s) { EXPECT_EQ(2000, s.config.waituntilyear); }},
      {"weekdays with a stray character", "weekdays=1a5\r\n", -101,
       "illegal weekdays value [a] (expecting only numbers in range [0..6] == [Sun, Mon, ..., Fri, Sat)",
       [](const Settings& s) {
         EXPECT_EQ((std::array<uint8_t, 7>{0, 1, 0, 0, 0, 1, 0}), s.config.weekdays);
       }},
      {"weekend with a non-ASCII character", "weekend=0\xC3\xA9\r\n", -101, "illegal weekend value [\xC3\xA9]",
       [](const Settings& s) {
         EXPECT_EQ((std::array<uint8_t, 7>{1, 0, 0, 0, 0, 0, 0}), s.config.weekend);
       }},
      {"quoted path with a blank after it", "vault=\"/srv/My Backups\" \r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ("/srv/My Backups", s.config.vault); }},
      {"a relative vault folder is taken below the program folder", "vault=\"D:\\Backups\" \r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(s.config.path + "/D:\\Backups", s.config.vault); }},
      {"single quotes need not match", "before='/usr/bin/run it\"\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ("/usr/bin/run it", s.config.before); }},
      {"unknown key in the middle", "xyz=1\r\ndelay=5\r\n", -101,
       "Syntax error encountered in INI file [{path}] starting with line [xyz]",
       [](const Settings& s) { EXPECT_EQ(5, s.config.delay); }},
      {"unknown key on the last line", "delay=5\r\nxyz=1", 0, "",
       [](const Settings& s) { EXPECT_EQ(5, s.config.delay); }},
      {"comments and sections mean nothing", "; delay=5\r\n[delay=6]\r\n  delay=7\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(7, s.config.delay); }},
      {"backupkeys is the inverse of hidekeys", "backupkeys=0\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(1, s.config.hidekeys); }},
      {"fileage out of range", "fileage=25\r\n", -101,
       "illegal fileage hours value (expecting number in range [0..24])",
       [](const Settings& s) { EXPECT_EQ(4, s.config.fileage); }},
      {"negative checks count each", "versions=-1\r\nquotamb=-2\r\nnodata=-3\r\nnoconnect=-4\r\n", -104,
       "versions cannot be negative",
       [](const Settings& s) {
         EXPECT_EQ(0, s.config.versions);
         EXPECT_EQ(0, s.config.quotamb);
         EXPECT_EQ(0, s.config.nodata);
         EXPECT_EQ(0, s.config.noconnect);
       }},
      // Read as the number it begins with, "3h" would be 3 minutes and
      // "soon" 0: a number key takes a whole number or nothing.
      {"a number followed by other characters is refused", "threads=  12abc\r\nsync=\r\ndelay=3h\r\n", -103,
       "illegal threads value [12abc] (expecting a whole number)",
       [](const Settings& s) {
         EXPECT_EQ(1, s.config.threads);
         EXPECT_EQ(1, s.config.sync);
         EXPECT_EQ(180, s.config.delay);
       }},
      {"a number beyond 32 bits is refused", "delay=99999999999\r\nretention=1e10\r\n", -102,
       "illegal delay value [99999999999] (expecting a whole number)",
       [](const Settings& s) {
         EXPECT_EQ(180, s.config.delay);
         EXPECT_EQ(30, s.config.retention);
       }},
      {"blanks and a sign around a whole number", "delay= +25 \r\nversions=-0\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(25, s.config.delay); }},
      {"a date the calendar lacks", "waituntil=31/02/2027\r\n", -101,
       "illegal waituntil value (expecting a date of the calendar (dd/mm/yyyy))", [](const Settings&) {}},
      {"the 29th of February of a leap year", "waituntil=29/02/2028\r\n", 0, "",
       [](const Settings& s) { EXPECT_EQ(29, s.config.waituntilday); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    std::string file = dir.file("in.ini");
    vorn::test::writeFile(file, c.text);
    int rc = 0;
    std::string log = vorn::test::captureOutput([&] { rc = parseINI(s.config, file); });
    EXPECT_EQ(c.rc, rc);
    if (*c.message) {
      // A check's message is the syntax-error text followed by what failed.
      std::string expected = std::string(c.message).find("{path}") == std::string::npos ? kSyntax + c.message : c.message;
      EXPECT_NE(std::string::npos, log.find(vorn::test::replaceAll(expected, "{path}", file))) << log;
    }
    c.check(s);
  }
}

// A misspelt key is named, but its value -- perhaps a secret meant for a
// key of the crypto settings -- never reaches a log line.
TEST(IniKeys, UnknownKeyIsNamedWithoutItsValue) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  vorn::test::writeFile(dir.file("in.ini"), "keychainpasswrd=Hunter2Secret\r\ndelay=5\r\n");
  int rc = 0;
  std::string log = vorn::test::captureOutput([&] { rc = parseINI(s.config, dir.file("in.ini")); });
  EXPECT_EQ(-101, rc);
  EXPECT_NE(std::string::npos, log.find("starting with line [keychainpasswrd]")) << log;
  EXPECT_EQ(std::string::npos, log.find("Hunter2Secret")) << log;
}

// One table drives reader and writer: every row the reader takes as a
// setting says where the writer puts it, unless the key chain holds it; only
// ignored keys carry nothing to write.
TEST(IniKeys, EveryKeyReadIsWritten) {
  std::vector<std::string> heldElsewhere;
  for (const IniKey& k : iniKeyTable()) {
    SCOPED_TRACE(k.name);
    const bool written = k.section != IniSection::kIgnored && k.section != IniSection::kKeyChain;
    EXPECT_EQ(written, k.show != nullptr);
    if (k.section == IniSection::kKeyChain) heldElsewhere.push_back(k.name);
  }
  EXPECT_EQ(std::vector<std::string>{"lockGUI"}, heldElsewhere);
}

// The bounds that the console and "-settings" check are the reader's own:
// for every number of every ranged key, a record holding a value at each
// edge of its bounds is refused by findRefusedIniValue exactly when the file
// written from it fails to read, and a value inside reads back unchanged.
TEST(IniKeys, EveryBoundIsTheReadersCheck) {
  TempDir dir;
  int ranged = 0;
  for (const IniKey& row : iniKeyTable()) {
    for (const IniBound& b : row.bounds) {
      ++ranged;
      const int64_t top = b.field ? std::numeric_limits<int32_t>::max() : std::numeric_limits<uint32_t>::max();
      for (int64_t v : {b.low - 1, b.low, b.high, b.high + 1}) {
        // A field that cannot hold the value cannot be given it.
        if ((b.field && v < std::numeric_limits<int32_t>::min()) || v > top || (!b.field && v < 0)) continue;
        const std::string field = std::string(row.name) + b.part;
        SCOPED_TRACE(field + " = " + std::to_string(v));
        Settings s;
        prepare(s, dir);
        if (b.field) s.config.*b.field = static_cast<int32_t>(v);
        else s.config.*b.unsignedField = static_cast<uint32_t>(v);
        IniRefusal refusal;
        const bool refused = findRefusedIniValue(s.config, refusal);
        EXPECT_EQ(v < b.low || v > b.high, refused);
        if (refused) {
          EXPECT_EQ(field, refusal.field);
          EXPECT_EQ("[" + std::to_string(b.low) + ".." + (b.high == top ? "" : std::to_string(b.high)) + "]",
                    refusal.allowed);
        }
        ASSERT_EQ(0, writeINI(s.config));
        Settings back;
        prepare(back, dir);
        int rc = 0;
        vorn::test::captureOutput([&] { rc = parseINI(back.config, iniPathOf(back.config)); });
        // The reader brings inactivity within its hours itself; the console
        // and "-settings" refuse what it would change.
        const bool clamps = std::string(row.name) == "inactivity";
        EXPECT_EQ(refused && !clamps ? -101 : 0, rc);
        if (!refused) {
          EXPECT_EQ(v, boundValue(back.config, b));
        } else if (clamps) {
          EXPECT_EQ(v < b.low ? b.low : b.high, boundValue(back.config, b));
        }
      }
    }
    if (!row.bounds.empty()) {
      EXPECT_NE(nullptr, row.refusal) << row.name;
    }
  }
  EXPECT_EQ(23, ranged);
  // The ranges the console serves are these bounds, named as the refusals
  // name them; a number open above has no high end.
  const std::vector<IniRange> ranges = iniRanges();
  ASSERT_EQ(23u, ranges.size());
  size_t i = 0;
  for (const IniKey& row : iniKeyTable()) {
    for (const IniBound& b : row.bounds) {
      const IniRange& r = ranges[i++];
      EXPECT_EQ(std::string(row.name) + b.part, r.field);
      EXPECT_EQ(b.low, r.low) << r.field;
      const int64_t top = b.field ? std::numeric_limits<int32_t>::max() : std::numeric_limits<uint32_t>::max();
      EXPECT_EQ(b.high == top ? std::optional<int64_t>() : std::optional<int64_t>(b.high), r.high) << r.field;
    }
  }
  EXPECT_EQ("monfrihr [0..23], monfrimin [0..59]", iniKeyBounds("monf"));
  EXPECT_EQ("delay [0..]", iniKeyBounds("delay"));
  EXPECT_EQ("", iniKeyBounds("organization"));
  EXPECT_EQ("waituntilday [1..31], waituntilmonth [1..12], waituntilyear [0..9999], waituntil a date of the calendar "
            "(dd/mm/yyyy)",
            iniKeyBounds("waituntil"));
  EXPECT_EQ(std::string("logs ") + kUsableFolderText, iniKeyBounds("logs"));
}

TEST(IniKeys, LockGuiFromTheKeyChainWins) {
  Settings s;
  int errors = 0;
  bool known = false;
  EXPECT_EQ(1, parseINIKey(s.config, "lockGUI", "2", errors, "COMMAND_LINE", known));
  EXPECT_EQ(2, s.config.lockGUI);
  EXPECT_EQ(0, parseINIKey(s.config, "lockGUI", "0", errors, "COMMAND_LINE", known));
  EXPECT_TRUE(known);
  EXPECT_EQ(2, s.config.lockGUI);
  EXPECT_EQ(0, parseINIKey(s.config, "nosuchkey", "1", errors, "COMMAND_LINE", known));
  EXPECT_FALSE(known);
  EXPECT_EQ(0, errors);
}

TEST(IniKeys, CommandLineSourceNamedInMessages) {
  Settings s;
  int errors = 0;
  bool known = false;
  std::string log = vorn::test::captureOutput(
      [&] { EXPECT_EQ(1, parseINIKey(s.config, "compression", "10", errors, "COMMAND_LINE", known)); });
  EXPECT_EQ(1, errors);
  EXPECT_NE(std::string::npos, log.find("Syntax error encountered in INI file [COMMAND_LINE], illegal compress value"));
}

TEST(IniRead, EncodingsGiveTheSameSettings) {
  const std::string text = "organization=Zoë Café\r\ndelay=77\r\n";
  std::string utf16;
  ASSERT_EQ(0, utf8ToUtf16leBytes(text, utf16));
  const std::pair<const char*, std::string> files[] = {
      {"UTF-8", text},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + text},
      {"UTF-16LE with byte-order mark", "\xFF\xFE" + utf16},
      {"UTF-16LE without byte-order mark", utf16},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    vorn::test::writeFile(dir.file("in.ini"), bytes);
    EXPECT_EQ(0, parseINI(s.config, dir.file("in.ini")));
    EXPECT_EQ("Zoë Café", s.config.organization);
    EXPECT_EQ(77, s.config.delay);
  }
}

TEST(IniRead, ResultsForUnreadableAndUndecodableFiles) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  std::string log = vorn::test::captureOutput([&] { EXPECT_EQ(-1, parseINI(s.config, dir.file("missing.ini"))); });
  EXPECT_NE(std::string::npos, log.find("ERROR: Unable to open INI file in parseINI() [" + dir.file("missing.ini") + "]"));

  vorn::test::writeFile(dir.file("empty.ini"), "");
  EXPECT_EQ(0, parseINI(s.config, dir.file("empty.ini")));

  // Latin-1 is neither UTF-16LE nor UTF-8: refused, nothing applied, the file left alone.
  const std::string latin1 = "organization=M\xFCller\r\ndelay=5\r\n";
  vorn::test::writeFile(dir.file("t.ini"), latin1);
  log = vorn::test::captureOutput([&] { EXPECT_EQ(-3, parseINI(s.config, dir.file("t.ini"))); });
  EXPECT_NE(std::string::npos, log.find("B: file t.ini (30) does not appear to be UTF8 or Unicode"));
  EXPECT_EQ(180, s.config.delay);
  EXPECT_EQ(latin1, vorn::test::readFile(dir.file("t.ini")));
}

TEST(IniRead, Utf8FileIsRewrittenOnlyWhenItParsedCleanly) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  vorn::test::writeFile(dir.file("t.ini"), "organization=Org\r\ncompresion=9\r\ndelay=5\r\n");
  vorn::test::captureOutput([&] { EXPECT_EQ(-101, parseINI(s.config, dir.file("t.ini"))); });
  EXPECT_EQ('o', vorn::test::readFile(dir.file("t.ini"))[0]);  // still the user's UTF-8 text

  vorn::test::writeFile(dir.file("t.ini"), "organization=Org\r\ndelay=5\r\n");
  EXPECT_EQ(0, parseINI(s.config, dir.file("t.ini")));
  EXPECT_EQ("\xFF\xFE", vorn::test::readFile(dir.file("t.ini")).substr(0, 2));
}

// The stand-in for IsTextUnicode: a UTF-16LE byte-order mark, or the zero
// high bytes of mostly-Latin UTF-16LE text.
TEST(IniRead, LooksLikeUtf16le) {
  std::string ascii16, cjk16;
  ASSERT_EQ(0, utf8ToUtf16leBytes("delay=5\r\n", ascii16));
  ASSERT_EQ(0, utf8ToUtf16leBytes("日本語の設定", cjk16));
  const std::pair<std::string, bool> rows[] = {
      {"\xFF\xFE", true},
      {"\xFF\xFE" + cjk16, true},
      {ascii16, true},
      {cjk16, false},  // no zero high bytes and no mark: only the mark tells
      {"delay=5\r\n", false},
      {"organization=Zo\xC3\xAB\r\n", false},
      {ascii16.substr(0, ascii16.size() - 1), false},  // odd length
      {std::string("d\0\0\0e\0", 6), false},           // a NUL unit inside
      {"", false},
  };
  for (const auto& [bytes, expected] : rows) EXPECT_EQ(expected, looksLikeUtf16le(bytes)) << bytes.size();
}

// A NUL or a UTF-16 file cut inside a character makes the file unreadable:
// nothing applied and the file left alone, where reading up to the damage
// would reset every later setting and the next write would make that
// permanent. A last line without a line end is reported by its number; it is
// read, but a UTF-8 file is then not rewritten.
TEST(IniRead, DamagedFiles) {
  using namespace std::string_literals;
  auto utf16 = [](const std::string& text) {
    std::string bytes;
    EXPECT_EQ(0, utf8ToUtf16leBytes(text, bytes));
    return bytes;
  };
  const std::string whole = "organization=Org\r\ndelay=5\r\nvault=/srv/vorn\r\n";
  const std::string bom = "\xFF\xFE";
  const std::string undecodable = "B: file t.ini (";
  struct Row {
    const char* name;
    std::string bytes;
    int rc;
    std::string message;  // logged ({path} = the file), or "" when no line is reported cut
    bool applied;         // the settings reached the record
    bool rewritten;       // the file is now UTF-16LE, else it is left as it was
  };
  const Row rows[] = {
      {"a NUL in UTF-8", "organization=Org\r\ndel\0ay=5\r\nvault=/srv/vorn\r\n"s, -3,
       undecodable, false, false},
      {"a NUL in UTF-16LE", bom + utf16("organization=Org\r\n"s + '\0' + "delay=5\r\n"), -3, undecodable, false,
       false},
      // 30 characters end in the third line, then half of the next one.
      {"UTF-16LE with a byte-order mark and an odd byte count", (bom + utf16(whole)).substr(0, 2 + 2 * 30 + 1), -3,
       "INI file [{path}]: line 3 is cut short (half a character at the end)", false, false},
      {"UTF-16LE without a byte-order mark and an odd byte count", utf16(whole).substr(0, 2 * 30 + 1), -3,
       "INI file [{path}]: line 3 is cut short (half a character at the end)", false, false},
      {"UTF-8 without the last line end", whole.substr(0, whole.size() - 2), 0,
       "INI file [{path}]: line 3 is cut short (no line end)", true, false},
      {"UTF-16LE without the last line end", bom + utf16(whole.substr(0, whole.size() - 2)), 0,
       "INI file [{path}]: line 3 is cut short (no line end)", true, false},
      {"a whole UTF-8 file", whole, 0, "", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    const std::string file = dir.file("t.ini");
    vorn::test::writeFile(file, row.bytes);
    int rc = 0;
    const std::string log = vorn::test::captureOutput([&] { rc = parseINI(s.config, file); });
    EXPECT_EQ(row.rc, rc);
    if (row.message.empty()) {
      EXPECT_EQ(std::string::npos, log.find("is cut short")) << log;
    } else {
      EXPECT_NE(std::string::npos, log.find(vorn::test::replaceAll(row.message, "{path}", file))) << log;
    }
    Settings untouched;
    prepare(untouched, dir);
    EXPECT_EQ(row.applied ? "Org" : untouched.config.organization, s.config.organization);
    EXPECT_EQ(row.applied ? 5 : untouched.config.delay, s.config.delay);
    EXPECT_EQ(row.applied ? "/srv/vorn" : untouched.config.vault, s.config.vault);
    const std::string now = vorn::test::readFile(file);
    if (row.rewritten) {
      EXPECT_EQ(bom, now.substr(0, 2));
    } else {
      EXPECT_EQ(row.bytes, now);
    }
  }
}
