// email_status_report: the mail that ends a job. Its subject tells the
// outcome; its body holds the tables Latest, Storage Summary and Issues from
// status.db, and the session log travels with it while it is below 10 MiB.
// Every text taken from the catalogue or the settings is escaped before it
// enters the HTML.
#include <cstdio>
#include <mutex>

#include "engine/control/mail/email.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The comparison is strict: a log of exactly 10485760 bytes (10 * 1024 * 1024) stays out of the
// mail.
constexpr uint64_t kLogAttachLimit = 10485760;
constexpr uint64_t kIssueRows = 25;
constexpr const char* kTableOpen = "<table border=\"0\" cellpadding=\"3\" width=\"1000\">\r\n";
constexpr const char* kErrorCodesPage = "https://learn.microsoft.com/en-us/windows/win32/debug/system-error-codes";

// kOther stands for a job that has no Backup or Restore row and is not marked as a backup run; its
// report has no Latest table.
enum class MailKind { kBackup, kRestore, kOther };

// One session's totals. found tells a missing row from a row whose totals are zero.
struct Transfer {
  bool found = false;
  uint64_t files = 0, bytes = 0;
};

// Puts text into a format with a single %s and escapes nothing itself, so text from the catalogue
// or the settings must pass through html() first.
std::string cell(const char* format, const std::string& text) { return textf(format, text.c_str()); }
std::string html(std::string_view text) { return escapeLogHtml(text); }

// Prefers the id of the session in the status context, read under its lock so that it cannot
// change between the test and the use; with no id there it falls back to status_session_id.
int64_t currentSessionId(const Settings& settings) {
  StatusContext& ctx = statusContext(settings.run);
  std::lock_guard<StatusLock> lock(ctx.lock);
  if (ctx.sessionId != 0) return sessionIdValue(ctx);
  return static_cast<int64_t>(status_session_id(settings.config));
}

// Reads the session's totals from the Backup or Restore table. A closed database, a failed
// statement and a missing row look alike to the caller: found stays false and the totals stay 0.
Transfer transferRow(Settings& settings, const char* table, int64_t session) {
  Transfer row;
  if (settings.catalogues.statusDB.db == nullptr) return row;
  std::lock_guard<std::recursive_mutex> lock(settings.catalogues.statusDB.lock);
  // SQLite cannot bind a table name as a parameter, so it is joined into the text; callers must
  // pass a fixed name, as email_status_report does. The session id is bound.
  DBStatement st(settings.catalogues.statusDB.db,
                 std::string("SELECT total_files,total_bytes,percent_bytes FROM ") + table + " WHERE sessionID=?;");
  st.bindAll(session);
  if (st.ok() && st.step() == SQLITE_ROW) {
    row.found = true;
    row.files = static_cast<uint64_t>(st.int64At(0));
    row.bytes = static_cast<uint64_t>(st.int64At(1));
  }
  return row;
}

// "MM/DD/YYYY hh:mm:ss" of the log's name "YYYYMMDD-hhmmss...".
std::string startTime(const Settings& settings) {
  const std::string name = log_file_name(settings.config);
  // The cuts below need 15 characters: 8 date digits, the hyphen and 6 time digits. A shorter name
  // is shown as it is, because substr throws when its start lies past the end.
  if (name.size() < 15) return name;
  return name.substr(4, 2) + "/" + name.substr(6, 2) + "/" + name.substr(0, 4) + " " + name.substr(9, 2) + ":" +
         name.substr(11, 2) + ":" + name.substr(13, 2);
}

std::string endTime() {
  const std::tm t = currentTime(false);
  // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and + 1900. The layout matches
  // startTime, so both columns read alike.
  return textf("%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min,
               t.tm_sec);
}

// subject becomes the mail's subject and statement opens its body; success decides whether the
// Issues table is left out.
struct Outcome {
  std::string subject, statement;
  bool success = false;
};

// Picks the gravest cause that applies, so the order of the tests matters: quota, interruption,
// fatal error, issues, success. A backup with result 0 and 3 errors gets the subject "Backup
// status - 3 issues", followed by program, account, domain and computer.
Outcome outcome(const Settings& settings, MailKind kind, int result, uint64_t errors) {
  const char* prefix = kind == MailKind::kBackup    ? "Backup status - "
                       : kind == MailKind::kRestore ? "Restore status - "
                                                    : "Status - ";
  const std::string who =
      textf(" // %s // %s // %s // %s", settings.config.baseName.c_str(), settings.config.account.c_str(),
            settings.config.domain.c_str(), settings.config.computer.c_str());
  const auto n = static_cast<unsigned long long>(errors);
  Outcome o;
  if (settings.run.quotaExceeded != 0) {
    o.subject = "account blocked due to quota being exceeded";
    o.statement =
        "<strong>Fatal errors were encountered.</strong>  Please contact technical support to increase "
        "your quote (additional charges may apply).";
  } else if (settings.run.cancelFlag != 0) {
    o.subject = textf("interrupted with %llu severe issues", n);
    o.statement = "<strong>The operation was interrupted by an external signal.</strong>";
  } else if (result == platform::code(platform::Result::Fatal) || settings.run.fatalFlag != 0) {
    // Reached through either the result code or the run's fatal flag, so a fatal error is still
    // reported when the result does not show it.
    o.subject = textf("%llu severe issues", n);
    o.statement = "<strong>Fatal errors were encountered.</strong>";
  } else if (result != 0 || errors != 0) {
    // A failing result is enough without a counted error; the subject then reads "0 issues".
    o.subject = textf("%llu issues", n);
    o.statement = "<strong>Issues were encountered.</strong>";
  } else {
    o.subject = "success";
    o.statement = "There were no errors.";
    // Set only here, where the result and the error count are both 0 and none of the three flags
    // is raised.
    o.success = true;
  }
  o.subject = prefix + o.subject + who;
  return o;
}

// Renders every kind but kBackup as a restore, so the caller must not pass kOther. For a backup
// run without a catalogue row, row holds zeros and the table shows 0 files.
std::string latestTable(const Settings& settings, MailKind kind, const Transfer& row, uint64_t errors) {
  const bool backup = kind == MailKind::kBackup;
  std::string t = std::string("<p></p><p><strong>Latest</strong></p>\r\n") + kTableOpen +
                  "<tr class='h'><th>Operation</th><th>Issues</th><th>" +
                  (backup ? "Files Uploaded" : "Files Downloaded") +
                  "</th><th>Start Time</th><th>End Time</th><th>Account</th>\r\n";
  t +=
      backup ? "<tr><td class='e' align='center'>Backup</td>\r\n" : "<tr><td class='e' align='center'>Restore</td>\r\n";
  t += textf("<td class='e' align='center'>%llu</td>\r\n", static_cast<unsigned long long>(errors));
  t += textf("<td class='e' align='center'>%llu (%s)</td>\r\n", static_cast<unsigned long long>(row.files),
             formatByteSize(settings.config, row.bytes).c_str());
  // The start time is escaped because startTime may return a log name unchanged; the end time
  // consists of formatted numbers and needs no escaping.
  t += cell("<td class='e' align='center'>%s</td>\r\n", html(startTime(settings)));
  t += cell("<td class='e' align='center'>%s</td>\r\n", endTime());
  t += cell("<td class='e' align='center'>%s</td>\r\n", html(settings.config.account));
  return t + "</tr>\r\n" + (backup ? "</table>\r\n" : "</table><p></p>\r\n");
}

// Empty when the catalogue's figures could not be had: a table of partial
// figures would be false.
std::string storageTable(Settings& settings) {
  StorageFigures f;
  // The result is tested before f is used, so figures of an unfinished calculation never reach the
  // mail.
  if (const StorageResult rc = calc_storage_bytes(settings, f, true); rc != StorageResult::kMeasured) {
    logMessage(nullptr, kLogDebug, "Storage summary left out of the report: figures not computed (%d)",
               storageCode(rc));
    return {};
  }
  uint64_t backupVaults = 0, storageVaults = 0;
  // Counting starts at 1 because slot 0 is the local storage, whose name heads its own column
  // below. The two sums are independent: a slot may count in both, in one or in neither.
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    backupVaults += (settings.config.rflags[slot] & 1) != 0;
    storageVaults += storageVaultSlot(settings.config, slot);
  }
  // Adds two columns, Shared Files and # Storage Vaults. The heading and the figures test the same
  // flag, so a change to one needs the same change in the other, or the figures slip under the
  // wrong headings.
  const bool wide = settings.config.experimental != 0 && storageVaults > 0;
  const std::string local = html(settings.config.rname[0]);
  std::string t = std::string("<p></p><p><strong>Storage Summary</strong></p>\r\n") + kTableOpen +
                  "<tr class='h'><th>Selected Files</th><th>Restorable Files</th>" +
                  (wide ? "<th>Shared Files</th>" : "") + "<th>" + local +
                  " Storage</th><th>Remote Storage</th><th># Remote Vaults</th>" +
                  (wide ? "<th># Storage Vaults</th>" : "") + "<th>Computer</th>\r\n";
  // format must take the count as %llu and then the size as %s, in that order; textf cannot adapt
  // to another layout.
  const auto countCell = [&](const char* format, uint64_t count, uint64_t bytes) {
    return textf(format, static_cast<unsigned long long>(count), formatByteSize(settings.config, bytes).c_str());
  };
  t += countCell("<tr><td class='e' align='center'>%llu (%s)</td>\r\n", f.selectedFiles, f.selectedBytes);
  t += countCell("<td class='e' align='center'>%llu (%s)</td>\r\n", f.restorableVersions, f.restorableBytes);
  if (wide) t += countCell("<td class='e' align='center'>%llu (%s)</td>\r\n", f.sharedFiles, f.sharedBytes);
  // The local bytes are multiplied by dolocal: 5 GB with dolocal 2 is shown as 10 GB. A negative
  // dolocal counts as 0, since its cast to an unsigned type would give a huge factor.
  const auto localBytes =
      f.localBytes * static_cast<uint64_t>(settings.config.dolocal > 0 ? settings.config.dolocal : 0);
  t += cell("<td class='e' align='center'>%s</td>\r\n", formatByteSize(settings.config, localBytes));
  t += cell("<td class='e' align='center'>%s</td>\r\n",
            formatByteSize(settings.config, storage_remote_total(settings.config, f)));
  t += textf("<td class='e' align='center'>%llu</td>\r\n", static_cast<unsigned long long>(backupVaults));
  if (wide) t += textf("<td class='e' align='center'>%llu</td>\r\n", static_cast<unsigned long long>(storageVaults));
  t += cell("<td class='e' align='center'>%s</td>\r\n", html(settings.config.computer));
  return t + "</tr>\r\n</table>\r\n";
}

// The session's first messages, never more than its error count nor 25.
std::string issuesTable(Settings& settings, int64_t session, uint64_t errors) {
  const auto n = static_cast<unsigned long long>(errors);
  // Up to 25 errors the title gives the plain count; from 26 on it also says that only the first
  // 25 are shown.
  std::string t = errors <= kIssueRows
                      ? textf("<p></p><p><strong>Issues (%llu)</strong></p>\r\n", n) + kTableOpen +
                            "<tr class='h'><th>Type</th><th>Message</th><th>Path</th>\r\n"
                      : textf(
                            "<p></p><p><strong>Issues (%llu; first %llu shown, see attached log file for "
                            "rest)</strong></p>\r\n",
                            n, static_cast<unsigned long long>(kIssueRows)) +
                            kTableOpen + "<tr class='h'><th>Type (MSDN)</th><th>Message</th><th>Path</th>\r\n";
  if (settings.catalogues.statusDB.db != nullptr) {
    // Held until the last row is read, because the statement steps through the shared status
    // database.
    std::lock_guard<std::recursive_mutex> lock(settings.catalogues.statusDB.lock);
    DBStatement st(settings.catalogues.statusDB.db, "SELECT type, msdn, fname, msg FROM Message WHERE sessionID=?;");
    st.bindAll(session);
    // The limit is tested before step(), so no row is fetched beyond it. With 3 errors at most 3
    // rows appear, even when the session holds more messages; with 0 errors none is read.
    for (uint64_t shown = 0; st.ok() && shown < std::min(errors, kIssueRows) && st.step() == SQLITE_ROW; ++shown) {
      // Columns count from 0 in the order of the SELECT: type, msdn, fname, msg. The message (3)
      // is written before the path (2) to match the headings.
      const int64_t msdn = st.int64At(1);
      const std::string type = html(st.textAt(0));
      // A code below 1 means that there is no system error number to show, so the cell holds the
      // type alone.
      t += msdn >= 1 ? textf("<tr><td class='f' align='left' width=\"75\">%s %u</td>\r\n", type.c_str(),
                             static_cast<unsigned>(msdn))
                     : cell("<tr><td class='f' align='left' width=\"75\">%s</td>\r\n", type);
      t += cell("<td class='f' align='left' width=\"600\">%s</td>\r\n", html(st.textAt(3)));
      t += cell("<td class='f' align='left' width=\"325\">%s</td>\r\n", html(st.textAt(2)));
    }
  }
  return t +
         "</tr>\r\n</table>\r\n<p></p>\r\n<p><strong>Note:</strong> Microsoft Windows system error codes are "
         "described at " +
         kErrorCodesPage + "</p>\r\n<p></p>\r\n";
}

}  // namespace

// Gathers the session, the kind of job and the error count first, then builds the body from top to
// bottom and sends it. The later steps depend on that order: the tables are looked up by the
// session id, and the subject and the Latest table depend on the kind.
int email_status_report(Settings& settings, int result) {
  if (settings.config.emaillogs == 0 || settings.config.email_from.empty() || settings.config.email_to.empty())
    return 0;
  const std::string support = email_support_text(settings.config);
  const int64_t session = currentSessionId(settings);
  logMessage(nullptr, kLogDebug, "EMAIL [%lld]", static_cast<long long>(session));
  MailKind kind = MailKind::kOther;
  // Backup is looked up first, so a session with rows in both tables is reported as a backup.
  Transfer row = transferRow(settings, "Backup", session);
  // backupRun makes it a backup even when no row was written, for example when the database is
  // closed; row then keeps its zeros.
  if (row.found || settings.run.backupRun) {
    kind = MailKind::kBackup;
    logMessage(nullptr, kLogDebug, "BACKUP-EMAIL [%lld]", static_cast<long long>(session));
  } else if ((row = transferRow(settings, "Restore", session)).found) {
    kind = MailKind::kRestore;
    logMessage(nullptr, kLogDebug, "RESTORE-EMAIL [%lld]", static_cast<long long>(session));
  } else {
    logMessage(nullptr, kLogDebug, "OTHER-EMAIL [%lld]", static_cast<long long>(session));
  }
  // Read once, so that the subject, the Latest table and the Issues table give the same number
  // even if more errors are counted while the mail is built.
  const uint64_t errors = status_error_count(settings.run);
  const Outcome o = outcome(settings, kind, result, errors);
  std::string body = email_style_block() + (kind == MailKind::kBackup ? "<p>" : "") + o.statement;
  body +=
      support.empty() ? "</p>\r\n" : "  Customer support and help can be accessed at: " + html(support) + "</p>\r\n";
  if (kind != MailKind::kOther) body += latestTable(settings, kind, row, errors);
  body += storageTable(settings);
  if (!o.success) body += issuesTable(settings, session, errors);
  const platform::FileInfo log = platform::statFollowingLinks(settings.config.log);
  // A log that is not a regular file or is too large does not stop the report; the mail goes
  // without it, and the sentence about the attachment is left out by the same flag.
  const bool attach = log.isRegular && log.size < kLogAttachLimit;
  if (attach) body += "<p></p>\r\n<p><strong>Log file is attached.</strong></p>\r\n";
  // The cid must equal the Content-ID of the inline logo in mail_message.cpp, or mail programs
  // cannot match the picture to this tag.
  body += "<br><img src=\"cid:vorn_logo\" alt=\"Logo\">\r\n</body>\r\n</html>\r\n";
  // The empty recipient list selects the INI recipients. The log's path and name are passed even
  // when attach is false.
  const MailResult sent =
      send_email(settings, o.subject, body, settings.config.log, log_file_name(settings.config), attach, "");
  // Nobody learns of the job's outcome from a report that did not go out;
  // the refusals that send_email names itself are not named twice.
  if (sent != MailResult::kSent && sent != MailResult::kAddressRefused && sent != MailResult::kLoginNeedsTls)
    logMessage(nullptr, kLogError, "E-mail status report not sent (code %d)", mailCode(sent));
  return mailCode(sent);
}

}  // namespace vorn
