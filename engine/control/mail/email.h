// E-mail from the engine: one MIME message sent through an SMTP or SMTPS
// server (send_email), the status report that ends a job and the support
// mail with the archive of this computer's logs and catalogues.
//
// Addresses come from the INI file or the command line and are checked
// before anything is composed: a list is cut at blanks, tabs, commas and
// semicolons, and every piece must be a plain address (local@domain, printable
// ASCII, no CR or LF), or nothing is sent. The SMTP password comes from the
// key chain and reaches neither the console nor the trace file, and it is
// sent only over TLS: with a login set and neither INI smtp_ssl nor smtp_tls,
// nothing is sent. A server without a login may be used in the clear.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Results of send_email. Their numbers are the job's result and exit code
// when a mail is what the job was for (-email, -support).
enum class MailResult : int {
  kSent = 0,                 // the server accepted the message
  kAttachmentUnopened = -3,  // the attachment cannot be opened
  kAttachmentUnread = -4,    // the attachment could not be read to its end
  kTransferFailed = -5,      // no transfer handle, or libcurl reported a failure
  kAddressRefused = -6,      // a sender, recipient or server address is not valid
  kLoginNeedsTls = -7,       // a login is set, and neither smtp_ssl nor smtp_tls asks for TLS
};

// The number a job's result keeps for r.
[[nodiscard]] constexpr int mailCode(MailResult r) { return static_cast<int>(r); }

// Sends one message: the HTML body with the fixed plain-text alternative,
// the logo <program folder>/<base>.jpg when there is one, and with attach the
// file at attachmentPath under attachmentName. Without recipients the message
// goes to INI email_to with copies to INI email_cc, otherwise to the given
// list alone.
[[nodiscard]] MailResult send_email(Settings& settings, const std::string& subject, const std::string& html,
                                    const std::string& attachmentPath, const std::string& attachmentName,
                                    bool attach, const std::string& recipients);

// The status report of a finished job (result: the job's final result). 0
// without sending when reports are not configured (INI emaillogs, email_from,
// email_to); otherwise send_email's result. A report that was not sent is an
// Error of the job.
[[nodiscard]] int email_status_report(Settings& settings, int result);

// The support mail: the archive of this computer's selections, settings
// (without any secret), logs and catalogues sent to address. 1 when the
// address is empty, otherwise send_email's result or the archive's failure.
// The archive is deleted once the mail went out or failed.
[[nodiscard]] int email_client_logs(Settings& settings, const std::string& address);

// The support text (the first line of <program folder>/<base>.hlp, empty
// without one) and the support address it names (empty when it names none).
std::string email_support_text(const SettingsConfig& config);
std::string email_support_address(const SettingsConfig& config);

// The style block that every mail body begins with.
std::string email_style_block();

// The "-email" and "-support" options of the command line (email_options.cpp).
[[nodiscard]] int option_email(Settings& s, const std::vector<std::string>& args);
[[nodiscard]] int option_support(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
