// The INI file written and read back: the golden file, equal records, and the
// values whose stored form differs from the record's.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/text/text.h"
#include "foundation_test_helpers.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// Checks that settings survive being written to the INI file and read back, and that the file
// itself has the exact expected bytes. Each file test makes a Settings record, gives it run
// defaults plus a path inside its own temporary folder, and passes its config to the parser or
// writer. Two records prepared on one folder share the same INI path, which is how one record
// reads what the other wrote. Output is compared with UTF-8 fixtures, either converted to UTF-16LE
// or against the file decoded by iconv, with the changing date masked. The later tests cover
// single key lines, line-end folding and failed writes.
void prepare(Settings& s, const TempDir& dir) {
  setRunDefaults(s.config);
  s.config.path = dir.path();
  s.config.baseName = "test";
}

// Must match the writer's Version line exactly, tab and version text included. If it no longer
// matches, versionDate returns an empty string and maskVersionDate masks nothing.
const std::string kVersionComment = ";Version\t26.12.01.5e0c9a17.64 (";

// The date of writing in the Version comment, "YYYY-MM-DD hh:mm:ss".
std::string versionDate(const std::string& text) {
  // The date is the 19 characters right after the opening bracket. A text that ends early gives a
  // shorter string, which is then checked against the shape instead of being returned as a date.
  size_t at = text.find(kVersionComment);
  if (at == std::string::npos) return {};
  std::string date = text.substr(at + kVersionComment.size(), 19);
  return vorn::test::hasShape(date, "9999-99-99 99:99:99") ? date : std::string();
}

// Text without a well-formed date comes back unchanged, so a malformed Version comment makes the
// comparison with the golden text fail instead of being hidden by the mask.
std::string maskVersionDate(const std::string& text) {
  std::string date = versionDate(text);
  return date.empty() ? text : vorn::test::replaceAll(text, "(" + date + ")", "(DATE)");
}

// Decodes with iconv instead of the project's own converter, so an error shared by writer and
// converter would still show. Naming UTF-16LE explicitly keeps the byte-order mark in the output
// as three UTF-8 bytes. The path is put in single quotes, so it must not contain one itself.
std::string utf8OfFile(const std::string& path) {
  std::string out;
  EXPECT_EQ(0, vorn::test::runShell("iconv -f UTF-16LE -t UTF-8 '" + path + "'", &out));
  return out;
}

// Every field the INI file carries, set away from its default.
void fillEveryField(Settings& s) {
  // The text values mix non-ASCII letters, quotes, inner blanks and a trailing blank, the cases
  // where quoting, trimming or conversion could change a value.
  s.config.organization = "Müller & Söhne";
  s.config.userfirstname = "Zoë";
  s.config.userlastname = "'t Hooft";    // a leading quote
  s.config.userphone = "+31 20 555 0100 ";  // a trailing blank
  s.config.useremail = "\"zoe\"@example.com";
  s.config.billcode = "BILL-42";
  s.config.smtp_user = "mailer";
  s.config.smtp_host = "smtp.example.com";
  s.config.cache = "/var/cache/vorn";
  s.config.email_to = "ops@example.com";
  s.config.email_from = "vorn@example.com";
  s.config.email_cc = "boss@example.com";
  s.config.logs = "/var/log/vorn files";
  s.config.vault = "/srv/vault 日本";
  s.config.auxiliary = "/mnt/aux";
  s.config.WDIsrc = "/src";
  s.config.WDIdest = "/dest";
  s.config.WDItool = "/opt/tools/imager";
  s.config.EDBtool = "/opt/tools/edb check";
  s.config.upgradekey = "/etc/vorn/upgrade key.pem";
  s.config.upgradeserver = "downloads.example.net:8443";
  s.config.plugins = "/opt/plugins";
  s.config.before = "/usr/bin/pre-backup --quiet \"x y\"";
  s.config.after = "/usr/bin/post-backup";
  // Each field in the list gets its own number, from archive = 2 and threads = 3 upwards, so two
  // keys swapped in the writer or parser cannot compare equal. Starting at 2 also keeps them apart
  // from plain 0 and 1 flags. Inserting a field in the middle shifts the values after it, and with
  // them the expected text in ini_every_field.txt.
  int v = 2;
  for (int32_t* f : {&s.config.archive,
                     &s.config.threads,
                     &s.config.experimental,
                     &s.config.showexpert,
                     &s.config.showhost,
                     &s.config.GUITCP,
                     &s.config.preservedeleted,
                     &s.config.smtp_port,
                     &s.config.smtp_ssl,
                     &s.config.smtp_tls,
                     &s.config.doubleencrypt,
                     &s.config.donotfollowlinks,
                     &s.config.skipEDBValidation,
                     &s.config.disableHyperV,
                     &s.config.maxBackupThreads,
                     &s.config.emaillogs,
                     &s.config.schedule,
                     &s.config.pause,
                     &s.config.delay,
                     &s.config.forcerigorous,
                     &s.config.shutdown,
                     &s.config.hidesettings,
                     &s.config.hiderestore,
                     &s.config.priority,
                     &s.config.sync,
                     &s.config.debug,
                     &s.config.fuzzydates,
                     &s.config.portablekey,
                     &s.config.restoreemptyfolders,
                     &s.config.dbjournal,
                     &s.config.blockupgrade,
                     &s.config.conservememory,
                     &s.config.localfirst,
                     &s.config.rigoroussync,
                     &s.config.interactiveupgrade,
                     &s.config.dolocal,
                     &s.config.doauxiliary,
                     &s.config.doremote,
                     &s.config.doWDI,
                     &s.config.vss,
                     &s.config.vssfix,
                     &s.config.maxupspeed,
                     &s.config.pausespeed,
                     &s.config.ignorelinkwarn,
                     &s.config.keepalives,
                     &s.config.nodata,
                     &s.config.noconnect,
                     &s.config.quotamb,
                     &s.config.versions})
    *f = v++;
  // The loop has just numbered these two, so setting them to 0 has to come after it.
  s.config.conservememory = 0;
  s.config.interactiveupgrade = 0;
  s.config.compression = 9;
  s.config.inactivity = 100;
  s.config.retention = 60;
  s.config.fileage = 12;
  // The largest unsigned 32-bit value, chosen because its stored form differs: the file holds it
  // as -1.
  s.config.logdays = 4294967295u;
  s.config.monfrihr = 21, s.config.monfrimin = 5, s.config.satsunhr = 3, s.config.satsunmin = 59;
  s.config.pausemonfrihr = 8, s.config.pausemonfrimin = 30, s.config.pausesatsunhr = 10, s.config.pausesatsunmin = 15;
  // 29 February 2028 is a real date, since 2028 is a leap year.
  s.config.waituntilday = 29, s.config.waituntilmonth = 2, s.config.waituntilyear = 2028;
  // The two day lists differ from each other, so mixing up weekdays and weekend would be noticed.
  s.config.weekdays = {0, 1, 0, 1, 0, 1, 0};
  s.config.weekend = {1, 0, 0, 0, 0, 0, 0};
  s.config.hidekeys = 1;
  s.config.powersoftwo = 1;
  // The field holds bytes: 750 * 1024 * 1024 = 786,432,000. It is a whole number of megabytes only
  // in the 1024 unit, which powersoftwo = 1 selects. In the 1000 unit it would be 786.432 and lose
  // its fraction.
  s.config.keepfreemb = 750LL * 1024 * 1024;
}

// Relies on the surrounding function naming its records a and b. Using EXPECT lets one run report
// every differing field, each by name.
#define EXPECT_SAME(field) EXPECT_EQ(a.field, b.field) << #field
// A key added to the INI file needs a line here as well as a value in fillEveryField; without
// both, the round-trip tests would not notice it being lost. Account, domain, computer and lockGUI
// are left out of the comparison.
void expectSameIniFields(const Settings& a, const Settings& b) {
  EXPECT_SAME(config.organization);
  EXPECT_SAME(config.userfirstname);
  EXPECT_SAME(config.userlastname);
  EXPECT_SAME(config.userphone);
  EXPECT_SAME(config.useremail);
  EXPECT_SAME(config.billcode);
  EXPECT_SAME(config.smtp_user);
  EXPECT_SAME(config.smtp_host);
  EXPECT_SAME(config.cache);
  EXPECT_SAME(config.email_to);
  EXPECT_SAME(config.email_from);
  EXPECT_SAME(config.email_cc);
  EXPECT_SAME(config.logs);
  EXPECT_SAME(config.vault);
  EXPECT_SAME(config.auxiliary);
  EXPECT_SAME(config.WDIsrc);
  EXPECT_SAME(config.WDIdest);
  EXPECT_SAME(config.plugins);
  EXPECT_SAME(config.WDItool);
  EXPECT_SAME(config.EDBtool);
  EXPECT_SAME(config.upgradekey);
  EXPECT_SAME(config.upgradeserver);
  EXPECT_SAME(config.before); EXPECT_SAME(config.after);
  EXPECT_SAME(config.archive);
  EXPECT_SAME(config.threads);
  EXPECT_SAME(config.experimental);
  EXPECT_SAME(config.showexpert);
  EXPECT_SAME(config.showhost);
  EXPECT_SAME(config.GUITCP);
  EXPECT_SAME(config.preservedeleted);
  EXPECT_SAME(config.smtp_port);
  EXPECT_SAME(config.smtp_ssl);
  EXPECT_SAME(config.smtp_tls);
  EXPECT_SAME(config.doubleencrypt);
  EXPECT_SAME(config.donotfollowlinks);
  EXPECT_SAME(config.skipEDBValidation); EXPECT_SAME(config.disableHyperV); EXPECT_SAME(config.maxBackupThreads);
  EXPECT_SAME(config.emaillogs); EXPECT_SAME(config.schedule); EXPECT_SAME(config.pause); EXPECT_SAME(config.delay);
  EXPECT_SAME(config.forcerigorous);
  EXPECT_SAME(config.shutdown);
  EXPECT_SAME(config.hidesettings);
  EXPECT_SAME(config.hiderestore);
  EXPECT_SAME(config.inactivity);
  EXPECT_SAME(config.priority);
  EXPECT_SAME(config.sync);
  EXPECT_SAME(config.debug);
  EXPECT_SAME(config.fuzzydates);
  EXPECT_SAME(config.portablekey);
  EXPECT_SAME(config.restoreemptyfolders);
  EXPECT_SAME(config.dbjournal);
  EXPECT_SAME(config.blockupgrade);
  EXPECT_SAME(config.conservememory);
  EXPECT_SAME(config.powersoftwo);
  EXPECT_SAME(config.compression);
  EXPECT_SAME(config.nodata);
  EXPECT_SAME(config.noconnect);
  EXPECT_SAME(config.localfirst);
  EXPECT_SAME(config.rigoroussync);
  EXPECT_SAME(config.interactiveupgrade);
  EXPECT_SAME(config.dolocal);
  EXPECT_SAME(config.doauxiliary);
  EXPECT_SAME(config.doremote);
  EXPECT_SAME(config.doWDI);
  EXPECT_SAME(config.logdays);
  EXPECT_SAME(config.monfrihr);
  EXPECT_SAME(config.monfrimin);
  EXPECT_SAME(config.satsunhr);
  EXPECT_SAME(config.satsunmin);
  EXPECT_SAME(config.pausemonfrihr);
  EXPECT_SAME(config.pausemonfrimin);
  EXPECT_SAME(config.pausesatsunhr);
  EXPECT_SAME(config.pausesatsunmin);
  EXPECT_SAME(config.waituntilday);
  EXPECT_SAME(config.waituntilmonth);
  EXPECT_SAME(config.waituntilyear);
  EXPECT_SAME(config.retention);
  EXPECT_SAME(config.quotamb);
  EXPECT_SAME(config.keepfreemb);
  EXPECT_SAME(config.fileage);
  EXPECT_SAME(config.versions);
  EXPECT_SAME(config.vss);
  EXPECT_SAME(config.weekend); EXPECT_SAME(config.weekdays); EXPECT_SAME(config.vssfix); EXPECT_SAME(config.maxupspeed);
  EXPECT_SAME(config.pausespeed);
  EXPECT_SAME(config.hidekeys);
  EXPECT_SAME(config.ignorelinkwarn);
  EXPECT_SAME(config.keepalives);
}
#undef EXPECT_SAME

}  // namespace

// A hand-written UTF-8 file is read and rewritten as UTF-16LE with a
// byte-order mark, CR LF line ends, the comment block and every section.
TEST(IniRoundTrip, Utf8InputIsRewrittenAsTheGoldenUtf16leFile) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  std::string ini = iniPathOf(s.config);
  // The fixture is copied into the temporary folder because parsing a UTF-8 file rewrites it in
  // place. The test never calls writeINI itself.
  vorn::test::writeFile(ini, vorn::test::readFile(std::string(VORN_FIXTURES) + "/foundation/ini_utf8_input.ini"));
  ASSERT_EQ(0, parseINI(s.config, ini));

  const std::string golden = vorn::test::readFile(std::string(VORN_FIXTURES) + "/foundation/ini_expected_output.txt");
  const std::string written = vorn::test::readFile(ini);
  // Checked on the raw bytes, before any decoding: FF FE is the little-endian byte-order mark.
  ASSERT_EQ("\xFF\xFE", written.substr(0, 2));
  EXPECT_EQ(golden, maskVersionDate(utf8OfFile(ini)));  // iconv, a separate reader, agrees

  // Byte for byte: the golden text in UTF-16LE, with the date of writing put in.
  std::string date = versionDate(utf8OfFile(ini));
  // Stops here if no date was found, because the placeholder would otherwise become empty brackets
  // and the byte comparison would fail for a misleading reason.
  ASSERT_NE("", date);
  std::string expectedBytes;
  ASSERT_EQ(0, utf8ToUtf16leBytes(vorn::test::replaceAll(golden, "(DATE)", "(" + date + ")"), expectedBytes));
  EXPECT_EQ(expectedBytes, written);
  // Once all CR LF pairs are removed, any CR or LF still present was a lone one.
  EXPECT_EQ(std::string::npos, vorn::test::replaceAll(utf8OfFile(ini), "\r\n", "").find_first_of("\r\n"));
}

// The writer's output, byte for byte, for a record with every field away from
// its default (with the settings only the INI file may set and a lockGUI,
// which belongs to the key chain) and for the run defaults: which lines are
// written, in which section and order, and in which form.
TEST(IniWrite, GoldenFiles) {
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so this is 2026-03-04 05:06:07. A fixed time
  // lets the fixtures hold the date literally, without masking, and the different single digits
  // reveal swapped parts or missing zero padding.
  when.tm_year = 126, when.tm_mon = 2, when.tm_mday = 4, when.tm_hour = 5, when.tm_min = 6, when.tm_sec = 7;
  const std::pair<const char*, std::function<void(Settings&)>> rows[] = {
      {"ini_every_field.txt",
       [](Settings& s) {
         fillEveryField(s);
         s.config.account = "alice";
         s.config.domain = "example.org";
         s.config.computer = "pc-01";
         s.config.lockGUI = 3;
         s.config.publicIPLookup = 0;
         // A failing ASSERT leaves only this lambda, not the test, so the comparison below would
         // still run and report as well.
         ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s.config, kIniRecordKeyText, std::string(40, 'r')));
         ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s.config, kIniKeyChainPassword, "chain pass"));
       }},
      {"ini_defaults.txt", [](Settings&) {}},
  };
  for (const auto& [fixture, fill] : rows) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    // Runs after prepare, which would otherwise put the run defaults back over the filled values.
    fill(s);
    // Starts at -1 so that the 0 expected below proves formatINI set it.
    int failed = -1;
    const std::string bytes = formatINI(s.config, when, failed);
    EXPECT_EQ(0, failed);
    std::string expected;
    ASSERT_EQ(0, utf8ToUtf16leBytes(
                     vorn::test::readFile(std::string(VORN_FIXTURES) + "/foundation/" + fixture), expected));
    EXPECT_EQ(expected, bytes);
  }
}

TEST(IniRoundTrip, WriteThenParseGivesAnEqualRecord) {
  TempDir dir;
  Settings written;
  prepare(written, dir);
  fillEveryField(written);
  // fillEveryField gave schedule the value 18, beyond what the reader accepts, so it is lowered
  // after that call and before writing.
  written.config.schedule = 3;  // its two bits, weekdays and weekend: the most the reader takes
  ASSERT_EQ(0, writeINI(written.config));

  // The second record starts from run defaults on the same folder, so any value away from its
  // default can only have come from the file.
  Settings read;
  prepare(read, dir);
  ASSERT_EQ(0, parseINI(read.config, iniPathOf(read.config)));
  expectSameIniFields(written, read);
  // 4,294,967,295 days is written as the signed number it reads back from.
  EXPECT_NE(std::string::npos, utf8OfFile(iniPathOf(written.config)).find("\r\nlogdays\t\t=\t-1\r\n"));
}

TEST(IniRoundTrip, DefaultRecordSurvivesWriteAndRead) {
  TempDir dir;
  Settings written;
  prepare(written, dir);
  ASSERT_EQ(0, writeINI(written.config));
  Settings read;
  prepare(read, dir);
  read.config.delay = 1;  // proves the file sets it back
  ASSERT_EQ(0, parseINI(read.config, iniPathOf(read.config)));
  expectSameIniFields(written, read);
}

// keepfreemb is written in megabytes of the powersoftwo unit, which the file
// states after it: reading must not shrink it cycle after cycle.
TEST(IniRoundTrip, KeepfreembIsStableWhateverTheOrderOfItsUnit) {
  // The same two settings with the unit stated after the amount and then before it; both must give
  // the same result.
  for (const char* text : {"organization=o\r\nkeepfreemb=1000\r\npowersoftwo=1\r\n",
                           "organization=o\r\npowersoftwo=1\r\nkeepfreemb=1000\r\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    Settings first;
    prepare(first, dir);
    vorn::test::writeFile(iniPathOf(first.config), text);
    ASSERT_EQ(0, parseINI(first.config, iniPathOf(first.config)));  // UTF-8: rewritten
    // 1000 * 1024 * 1024 = 1,048,576,000 bytes. Had the amount been fixed in the 1000 unit before
    // powersoftwo was seen, it would be 1,000,000,000 bytes, which is only 953 whole megabytes in
    // the 1024 unit, and the next write would store that smaller number.
    EXPECT_EQ(1000LL * 1024 * 1024, first.config.keepfreemb);
    // The date is masked because the two writes compared below may fall in different seconds.
    std::string once = maskVersionDate(utf8OfFile(iniPathOf(first.config)));
    // The rewritten file has the amount before its unit whichever order the input used.
    EXPECT_NE(std::string::npos, once.find("keepfreemb\t=\t1000\r\npowersoftwo\t=\t1\r\n"));

    Settings second;
    prepare(second, dir);
    ASSERT_EQ(0, parseINI(second.config, iniPathOf(second.config)));
    // Written again explicitly, so that the comparison below covers a full second cycle of reading
    // and writing.
    ASSERT_EQ(0, writeINI(second.config));
    EXPECT_EQ(first.config.keepfreemb, second.config.keepfreemb);
    EXPECT_EQ(once, maskVersionDate(utf8OfFile(iniPathOf(second.config))));
  }
}

TEST(IniRoundTrip, PowersoftwoSwitchKeepsTheMegabyteCount) {
  Settings s;
  int errors = 0;
  bool known = false;
  // The calls build on one record, so their order matters. 500 is first taken as 500,000,000
  // bytes, becomes 524,288,000 when the unit changes to 1024, and returns to 500,000,000 when it
  // changes back.
  EXPECT_EQ(1, parseINIKey(s.config, "keepfreemb", "500", errors, "COMMAND_LINE", known));
  EXPECT_EQ(500LL * 1000 * 1000, s.config.keepfreemb);
  EXPECT_EQ(1, parseINIKey(s.config, "powersoftwo", "1", errors, "COMMAND_LINE", known));
  EXPECT_EQ(500LL * 1024 * 1024, s.config.keepfreemb);
  EXPECT_EQ(1, parseINIKey(s.config, "powersoftwo", "0", errors, "COMMAND_LINE", known));
  EXPECT_EQ(500LL * 1000 * 1000, s.config.keepfreemb);
}

TEST(IniWrite, KeyLinesAndWriters) {
  Utf16File f;
  // The shorter names delay and logdays get two tabs before the equals sign and compression gets
  // one, which lines the signs up at eight-column tab stops.
  EXPECT_EQ(0, iniWriteIntKey(f, "delay", 180));
  EXPECT_EQ(0, iniWriteIntKey(f, "compression", 5));
  EXPECT_EQ(0, iniWriteTextKey(f, "logdays", "-1"));
  EXPECT_EQ(13, iniWriteTextKey(f, "organization", "x\r\nexperimental=391"));  // no smuggled keys
  // The byte FC followed by a plain letter is not valid UTF-8. Like the value with the line break,
  // it returns a nonzero code and adds nothing to the buffer: the expected text below has no
  // organization line.
  EXPECT_EQ(1113, iniWriteTextKey(f, "organization", "M\xFCller"));
  EXPECT_EQ(0, iniWriteComment(f, "note"));
  EXPECT_EQ(0, iniWriteSection(f, "Expert"));
  EXPECT_EQ(0, iniWriteEmptyLine(f));
  std::string text;
  ASSERT_EQ(0, utf16leBytesToUtf8(f.bytes, text));
  EXPECT_EQ("delay\t\t=\t180\r\ncompression\t=\t5\r\nlogdays\t\t=\t-1\r\n;note\r\n[Expert]\r\n\r\n", text);
}

TEST(IniWrite, FoldToCrLf) {
  Utf16File f;
  // An existing CR LF stays one line end, while the lone CR after b and the lone LF after c each
  // become CR LF. The two at the end stay two, so the blank line is kept. On success the number
  // passed in comes back.
  EXPECT_EQ(42, writeTextFoldCRLF(f, "a\r\nb\rc\nd\r\n\r\n", 42));
  // C3 opens a two-byte UTF-8 character that never finishes. The call returns -1 instead of its 7
  // and leaves the text already in the buffer untouched.
  EXPECT_EQ(-1, writeTextFoldCRLF(f, "\xC3", 7));
  std::string text;
  ASSERT_EQ(0, utf16leBytesToUtf8(f.bytes, text));
  EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n\r\n", text);

  TempDir dir;
  ASSERT_EQ(0u, commitUtf16File(f, dir.file("sel")));
  // Skips the byte-order mark, which takes three bytes once iconv has turned it into UTF-8.
  EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n\r\n", utf8OfFile(dir.file("sel")).substr(3));
}

// A value the file cannot hold (a line break would smuggle in further keys,
// text that is not UTF-8 has no UTF-16 form) leaves the whole file as it was:
// written without the line, the setting would read back as its default.
TEST(IniWrite, RefusedValuesLeaveTheFileAsItWas) {
  // Each row holds a name, the change that spoils the record, the number of refused values
  // writeINI must return, and the key list its message must show. The second row sets organization
  // first, yet the message names vault first, so the list does not follow the order of assignment.
  const std::tuple<const char*, std::function<void(Settings&)>, int, const char*> rows[] = {
      {"a line break in a text", [](Settings& s) { s.config.userphone = "555\n[Expert]"; }, 1, "[userphone]"},
      {"CR LF in two values",
       [](Settings& s) {
         s.config.organization = "A\r\nB";
         s.config.vault = "/srv/v\rx";
       },
       2, "[vault, organization]"},
      {"text that is not UTF-8", [](Settings& s) { s.config.billcode = "B\xFF"; }, 1, "[billcode]"},
  };
  for (const auto& [name, spoil, refused, keys] : rows) {
    SCOPED_TRACE(name);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    fillEveryField(s);
    // A good file has to exist first, both to have something to preserve and because it holds
    // proper values for the keys spoiled next. A rewrite that merely dropped those lines would
    // then change the bytes.
    ASSERT_EQ(0, writeINI(s.config));
    const std::string before = vorn::test::readFile(iniPathOf(s.config));
    spoil(s);
    int rc = 0;
    std::string log = vorn::test::captureOutput([&] { rc = writeINI(s.config); });
    EXPECT_EQ(refused, rc);
    EXPECT_NE(std::string::npos, log.find("INI file [" + iniPathOf(s.config) + "] left unchanged: the value of " +
                                          keys + " holds a line break or is not valid UTF-8"))
        << log;
    EXPECT_EQ(before, vorn::test::readFile(iniPathOf(s.config)));
  }
}

// The Info comments carry no setting: a name that cannot be written there
// leaves its comment out, never the settings.
TEST(IniWrite, UnwritableCommentIsLeftOut) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  s.config.organization = "Org";
  // The line break makes the account name unfit for a comment line. Unlike a refused setting, this
  // is not counted: writeINI still returns 0.
  s.config.account = "al\nice";
  int rc = -1;
  std::string log = vorn::test::captureOutput([&] { rc = writeINI(s.config); });
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, log.find("INI comment [Account] left out")) << log;
  const std::string text = utf8OfFile(iniPathOf(s.config));
  EXPECT_EQ(std::string::npos, text.find(";Account"));
  // The leading CR LF ties the match to the start of a line, showing that the setting was still
  // written as a line of its own.
  EXPECT_NE(std::string::npos, text.find("\r\norganization\t=\tOrg\r\n"));
}

TEST(IniWrite, UnwritableFolderFails) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  // Set after prepare, which would overwrite it. The folder does not exist and the writer is
  // expected to fail, with -1 keeping this apart from the positive counts of refused values.
  s.config.path = dir.file("no/such/folder");
  std::string log = vorn::test::captureOutput([&] { EXPECT_EQ(-1, writeINI(s.config)); });
  EXPECT_NE(std::string::npos, log.find("ERROR: Unable to write INI file [" + iniPathOf(s.config) + "]"));
}
