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

void prepare(Settings& s, const TempDir& dir) {
  setRunDefaults(s);
  s.path = dir.path();
  s.baseName = "test";
}

const std::string kVersionComment = ";Version\t26.12.01.5e0c9a17.64 (";

// The date of writing in the Version comment, "YYYY-MM-DD hh:mm:ss".
std::string versionDate(const std::string& text) {
  size_t at = text.find(kVersionComment);
  if (at == std::string::npos) return {};
  std::string date = text.substr(at + kVersionComment.size(), 19);
  return vorn::test::hasShape(date, "9999-99-99 99:99:99") ? date : std::string();
}

std::string maskVersionDate(const std::string& text) {
  std::string date = versionDate(text);
  return date.empty() ? text : vorn::test::replaceAll(text, "(" + date + ")", "(DATE)");
}

std::string utf8OfFile(const std::string& path) {
  std::string out;
  EXPECT_EQ(0, vorn::test::runShell("iconv -f UTF-16LE -t UTF-8 '" + path + "'", &out));
  return out;
}

// Every field the INI file carries, set away from its default.
void fillEveryField(Settings& s) {
  s.organization = "Müller & Söhne";
  s.userfirstname = "Zoë";
  s.userlastname = "'t Hooft";    // a leading quote
  s.userphone = "+31 20 555 0100 ";  // a trailing blank
  s.useremail = "\"zoe\"@example.com";
  s.billcode = "BILL-42";
  s.smtp_user = "mailer";
  s.smtp_host = "smtp.example.com";
  s.cache = "/var/cache/vorn";
  s.email_to = "ops@example.com";
  s.email_from = "vorn@example.com";
  s.email_cc = "boss@example.com";
  s.logs = "/var/log/vorn files";
  s.vault = "/srv/vault 日本";
  s.auxiliary = "/mnt/aux";
  s.WDIsrc = "/src";
  s.WDIdest = "/dest";
  s.WDItool = "/opt/tools/imager";
  s.EDBtool = "/opt/tools/edb check";
  s.upgradekey = "/etc/vorn/upgrade key.pem";
  s.upgradeserver = "downloads.example.net:8443";
  s.plugins = "/opt/plugins";
  s.before = "/usr/bin/pre-backup --quiet \"x y\"";
  s.after = "/usr/bin/post-backup";
  int v = 2;
  for (int32_t* f : {&s.archive, &s.threads, &s.experimental, &s.showexpert, &s.showhost, &s.GUITCP,
                     &s.preservedeleted, &s.smtp_port, &s.smtp_ssl, &s.smtp_tls, &s.doubleencrypt,
                     &s.donotfollowlinks, &s.skipEDBValidation, &s.disableHyperV, &s.maxBackupThreads, &s.emaillogs,
                     &s.schedule, &s.pause, &s.delay, &s.forcerigorous, &s.shutdown, &s.hidesettings, &s.hiderestore,
                     &s.priority, &s.sync, &s.debug, &s.fuzzydates, &s.portablekey, &s.restoreemptyfolders,
                     &s.dbjournal, &s.blockupgrade, &s.conservememory, &s.localfirst, &s.rigoroussync,
                     &s.interactiveupgrade, &s.dolocal, &s.doauxiliary, &s.doremote, &s.doWDI, &s.vss, &s.vssfix,
                     &s.maxupspeed, &s.pausespeed, &s.ignorelinkwarn, &s.keepalives, &s.nodata, &s.noconnect,
                     &s.quotamb, &s.versions})
    *f = v++;
  s.conservememory = 0;
  s.interactiveupgrade = 0;
  s.compression = 9;
  s.inactivity = 100;
  s.retention = 60;
  s.fileage = 12;
  s.logdays = 4294967295u;
  s.monfrihr = 21, s.monfrimin = 5, s.satsunhr = 3, s.satsunmin = 59;
  s.pausemonfrihr = 8, s.pausemonfrimin = 30, s.pausesatsunhr = 10, s.pausesatsunmin = 15;
  s.waituntilday = 29, s.waituntilmonth = 2, s.waituntilyear = 2028;
  s.weekdays = {0, 1, 0, 1, 0, 1, 0};
  s.weekend = {1, 0, 0, 0, 0, 0, 0};
  s.hidekeys = 1;
  s.powersoftwo = 1;
  s.keepfreemb = 750LL * 1024 * 1024;
}

#define EXPECT_SAME(field) EXPECT_EQ(a.field, b.field) << #field
void expectSameIniFields(const Settings& a, const Settings& b) {
  EXPECT_SAME(organization); EXPECT_SAME(userfirstname); EXPECT_SAME(userlastname); EXPECT_SAME(userphone);
  EXPECT_SAME(useremail); EXPECT_SAME(billcode); EXPECT_SAME(smtp_user); EXPECT_SAME(smtp_host);
  EXPECT_SAME(cache); EXPECT_SAME(email_to); EXPECT_SAME(email_from); EXPECT_SAME(email_cc); EXPECT_SAME(logs);
  EXPECT_SAME(vault); EXPECT_SAME(auxiliary); EXPECT_SAME(WDIsrc); EXPECT_SAME(WDIdest); EXPECT_SAME(plugins);
  EXPECT_SAME(WDItool); EXPECT_SAME(EDBtool); EXPECT_SAME(upgradekey); EXPECT_SAME(upgradeserver);
  EXPECT_SAME(before); EXPECT_SAME(after);
  EXPECT_SAME(archive); EXPECT_SAME(threads); EXPECT_SAME(experimental); EXPECT_SAME(showexpert);
  EXPECT_SAME(showhost); EXPECT_SAME(GUITCP); EXPECT_SAME(preservedeleted); EXPECT_SAME(smtp_port);
  EXPECT_SAME(smtp_ssl); EXPECT_SAME(smtp_tls); EXPECT_SAME(doubleencrypt); EXPECT_SAME(donotfollowlinks);
  EXPECT_SAME(skipEDBValidation); EXPECT_SAME(disableHyperV); EXPECT_SAME(maxBackupThreads);
  EXPECT_SAME(emaillogs); EXPECT_SAME(schedule); EXPECT_SAME(pause); EXPECT_SAME(delay);
  EXPECT_SAME(forcerigorous); EXPECT_SAME(shutdown); EXPECT_SAME(hidesettings); EXPECT_SAME(hiderestore);
  EXPECT_SAME(inactivity); EXPECT_SAME(priority); EXPECT_SAME(sync); EXPECT_SAME(debug); EXPECT_SAME(fuzzydates);
  EXPECT_SAME(portablekey); EXPECT_SAME(restoreemptyfolders); EXPECT_SAME(dbjournal); EXPECT_SAME(blockupgrade);
  EXPECT_SAME(conservememory); EXPECT_SAME(powersoftwo); EXPECT_SAME(compression); EXPECT_SAME(nodata);
  EXPECT_SAME(noconnect); EXPECT_SAME(localfirst); EXPECT_SAME(rigoroussync); EXPECT_SAME(interactiveupgrade);
  EXPECT_SAME(dolocal); EXPECT_SAME(doauxiliary); EXPECT_SAME(doremote); EXPECT_SAME(doWDI); EXPECT_SAME(logdays);
  EXPECT_SAME(monfrihr); EXPECT_SAME(monfrimin); EXPECT_SAME(satsunhr); EXPECT_SAME(satsunmin);
  EXPECT_SAME(pausemonfrihr); EXPECT_SAME(pausemonfrimin); EXPECT_SAME(pausesatsunhr); EXPECT_SAME(pausesatsunmin);
  EXPECT_SAME(waituntilday); EXPECT_SAME(waituntilmonth); EXPECT_SAME(waituntilyear); EXPECT_SAME(retention);
  EXPECT_SAME(quotamb); EXPECT_SAME(keepfreemb); EXPECT_SAME(fileage); EXPECT_SAME(versions); EXPECT_SAME(vss);
  EXPECT_SAME(weekend); EXPECT_SAME(weekdays); EXPECT_SAME(vssfix); EXPECT_SAME(maxupspeed);
  EXPECT_SAME(pausespeed); EXPECT_SAME(hidekeys); EXPECT_SAME(ignorelinkwarn); EXPECT_SAME(keepalives);
}
#undef EXPECT_SAME

}  // namespace

// A hand-written UTF-8 file is read and rewritten as UTF-16LE with a
// byte-order mark, CR LF line ends, the comment block and every section.
TEST(IniRoundTrip, Utf8InputIsRewrittenAsTheGoldenUtf16leFile) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  std::string ini = iniPathOf(s);
  vorn::test::writeFile(ini, vorn::test::readFile(std::string(VORN_FIXTURES) + "/foundation/ini_utf8_input.ini"));
  ASSERT_EQ(0, parseINI(s, ini));

  const std::string golden = vorn::test::readFile(std::string(VORN_FIXTURES) + "/foundation/ini_expected_output.txt");
  const std::string written = vorn::test::readFile(ini);
  ASSERT_EQ("\xFF\xFE", written.substr(0, 2));
  EXPECT_EQ(golden, maskVersionDate(utf8OfFile(ini)));  // iconv, a separate reader, agrees

  // Byte for byte: the golden text in UTF-16LE, with the date of writing put in.
  std::string date = versionDate(utf8OfFile(ini));
  ASSERT_NE("", date);
  std::string expectedBytes;
  ASSERT_EQ(0, utf8ToUtf16leBytes(vorn::test::replaceAll(golden, "(DATE)", "(" + date + ")"), expectedBytes));
  EXPECT_EQ(expectedBytes, written);
  EXPECT_EQ(std::string::npos, vorn::test::replaceAll(utf8OfFile(ini), "\r\n", "").find_first_of("\r\n"));
}

// The writer's output, byte for byte, for a record with every field away from
// its default (with the settings only the INI file may set and a lockGUI,
// which belongs to the key chain) and for the run defaults: which lines are
// written, in which section and order, and in which form.
TEST(IniWrite, GoldenFiles) {
  std::tm when{};
  when.tm_year = 126, when.tm_mon = 2, when.tm_mday = 4, when.tm_hour = 5, when.tm_min = 6, when.tm_sec = 7;
  const std::pair<const char*, std::function<void(Settings&)>> rows[] = {
      {"ini_every_field.txt",
       [](Settings& s) {
         fillEveryField(s);
         s.account = "alice";
         s.domain = "example.org";
         s.computer = "pc-01";
         s.lockGUI = 3;
         s.publicIPLookup = 0;
         ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s, kIniRecordKeyText, std::string(40, 'r')));
         ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s, kIniKeyChainPassword, "chain pass"));
       }},
      {"ini_defaults.txt", [](Settings&) {}},
  };
  for (const auto& [fixture, fill] : rows) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    fill(s);
    int failed = -1;
    const std::string bytes = formatINI(s, when, failed);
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
  ASSERT_EQ(0, writeINI(written));

  Settings read;
  prepare(read, dir);
  ASSERT_EQ(0, parseINI(read, iniPathOf(read)));
  expectSameIniFields(written, read);
  // 4,294,967,295 days is written as the signed number it reads back from.
  EXPECT_NE(std::string::npos, utf8OfFile(iniPathOf(written)).find("\r\nlogdays\t\t=\t-1\r\n"));
}

TEST(IniRoundTrip, DefaultRecordSurvivesWriteAndRead) {
  TempDir dir;
  Settings written;
  prepare(written, dir);
  ASSERT_EQ(0, writeINI(written));
  Settings read;
  prepare(read, dir);
  read.delay = 1;  // proves the file sets it back
  ASSERT_EQ(0, parseINI(read, iniPathOf(read)));
  expectSameIniFields(written, read);
}

// keepfreemb is written in megabytes of the powersoftwo unit, which the file
// states after it: reading must not shrink it cycle after cycle.
TEST(IniRoundTrip, KeepfreembIsStableWhateverTheOrderOfItsUnit) {
  for (const char* text : {"organization=o\r\nkeepfreemb=1000\r\npowersoftwo=1\r\n",
                           "organization=o\r\npowersoftwo=1\r\nkeepfreemb=1000\r\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    Settings first;
    prepare(first, dir);
    vorn::test::writeFile(iniPathOf(first), text);
    ASSERT_EQ(0, parseINI(first, iniPathOf(first)));  // UTF-8: rewritten
    EXPECT_EQ(1000LL * 1024 * 1024, first.keepfreemb);
    std::string once = maskVersionDate(utf8OfFile(iniPathOf(first)));
    EXPECT_NE(std::string::npos, once.find("keepfreemb\t=\t1000\r\npowersoftwo\t=\t1\r\n"));

    Settings second;
    prepare(second, dir);
    ASSERT_EQ(0, parseINI(second, iniPathOf(second)));
    ASSERT_EQ(0, writeINI(second));
    EXPECT_EQ(first.keepfreemb, second.keepfreemb);
    EXPECT_EQ(once, maskVersionDate(utf8OfFile(iniPathOf(second))));
  }
}

TEST(IniRoundTrip, PowersoftwoSwitchKeepsTheMegabyteCount) {
  Settings s;
  int errors = 0;
  bool known = false;
  parseINIKey(s, "keepfreemb", "500", errors, "COMMAND_LINE", known);
  EXPECT_EQ(500LL * 1000 * 1000, s.keepfreemb);
  parseINIKey(s, "powersoftwo", "1", errors, "COMMAND_LINE", known);
  EXPECT_EQ(500LL * 1024 * 1024, s.keepfreemb);
  parseINIKey(s, "powersoftwo", "0", errors, "COMMAND_LINE", known);
  EXPECT_EQ(500LL * 1000 * 1000, s.keepfreemb);
}

TEST(IniWrite, KeyLinesAndWriters) {
  Utf16File f;
  EXPECT_EQ(0, iniWriteIntKey(f, "delay", 180));
  EXPECT_EQ(0, iniWriteIntKey(f, "compression", 5));
  EXPECT_EQ(0, iniWriteTextKey(f, "logdays", "-1"));
  EXPECT_EQ(13, iniWriteTextKey(f, "organization", "x\r\nexperimental=391"));  // no smuggled keys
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
  EXPECT_EQ(42, writeTextFoldCRLF(f, "a\r\nb\rc\nd\r\n\r\n", 42));
  EXPECT_EQ(-1, writeTextFoldCRLF(f, "\xC3", 7));
  std::string text;
  ASSERT_EQ(0, utf16leBytesToUtf8(f.bytes, text));
  EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n\r\n", text);

  TempDir dir;
  ASSERT_EQ(0u, commitUtf16File(f, dir.file("sel")));
  EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n\r\n", utf8OfFile(dir.file("sel")).substr(3));
}

// A value the file cannot hold (a line break would smuggle in further keys,
// text that is not UTF-8 has no UTF-16 form) leaves the whole file as it was:
// written without the line, the setting would read back as its default.
TEST(IniWrite, RefusedValuesLeaveTheFileAsItWas) {
  const std::tuple<const char*, std::function<void(Settings&)>, int, const char*> rows[] = {
      {"a line break in a text", [](Settings& s) { s.userphone = "555\n[Expert]"; }, 1, "[userphone]"},
      {"CR LF in two values",
       [](Settings& s) {
         s.organization = "A\r\nB";
         s.vault = "/srv/v\rx";
       },
       2, "[vault, organization]"},
      {"text that is not UTF-8", [](Settings& s) { s.billcode = "B\xFF"; }, 1, "[billcode]"},
  };
  for (const auto& [name, spoil, refused, keys] : rows) {
    SCOPED_TRACE(name);
    TempDir dir;
    Settings s;
    prepare(s, dir);
    fillEveryField(s);
    ASSERT_EQ(0, writeINI(s));
    const std::string before = vorn::test::readFile(iniPathOf(s));
    spoil(s);
    int rc = 0;
    std::string log = vorn::test::captureOutput([&] { rc = writeINI(s); });
    EXPECT_EQ(refused, rc);
    EXPECT_NE(std::string::npos, log.find("INI file [" + iniPathOf(s) + "] left unchanged: the value of " + keys +
                                          " holds a line break or is not valid UTF-8"))
        << log;
    EXPECT_EQ(before, vorn::test::readFile(iniPathOf(s)));
  }
}

// The Info comments carry no setting: a name that cannot be written there
// leaves its comment out, never the settings.
TEST(IniWrite, UnwritableCommentIsLeftOut) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  s.organization = "Org";
  s.account = "al\nice";
  int rc = -1;
  std::string log = vorn::test::captureOutput([&] { rc = writeINI(s); });
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, log.find("INI comment [Account] left out")) << log;
  const std::string text = utf8OfFile(iniPathOf(s));
  EXPECT_EQ(std::string::npos, text.find(";Account"));
  EXPECT_NE(std::string::npos, text.find("\r\norganization\t=\tOrg\r\n"));
}

TEST(IniWrite, UnwritableFolderFails) {
  TempDir dir;
  Settings s;
  prepare(s, dir);
  s.path = dir.file("no/such/folder");
  std::string log = vorn::test::captureOutput([&] { EXPECT_EQ(-1, writeINI(s)); });
  EXPECT_NE(std::string::npos, log.find("ERROR: Unable to write INI file [" + iniPathOf(s) + "]"));
}
