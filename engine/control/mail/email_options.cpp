// "-email" (the test mail that checks the e-mail settings) and "-support"
// (the support archive by mail).
#include <cstdio>
#include <cstdlib>

#include "engine/control/args/arguments.h"
#include "engine/control/mail/email.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"

namespace vorn {

// -email [debug level]
int option_email(Settings& s, const std::vector<std::string>& args) {
  s.config.emaillogs = 1;
  if (args.size() > 1) s.config.debug = std::atoi(textArgument(args[1]).c_str()) + 1;
  const std::string subject = textf("Test email // %s // %s // %s // %s", s.config.baseName.c_str(),
                                    s.config.account.c_str(), s.config.domain.c_str(), s.config.computer.c_str());
  const std::string support = email_support_text(s.config);
  std::string body =
      email_style_block() + textf("<p>Dear %s, Thank you for using %s.", escapeLogHtml(s.config.userfirstname).c_str(),
                                  escapeLogHtml(s.config.baseName).c_str());
  body += support.empty() ? "</p>\r\n" : "  For assistance please visit " + escapeLogHtml(support) + "</p>\r\n";
  body += "</body>\r\n</html>\r\n";
  const int rc = mailCode(send_email(s, subject, body, "", "", false, ""));
  if (rc != 0)
    std::printf("return code from sending email is %d", rc);
  else
    std::printf("please check your inbox\n");
  std::fflush(stdout);
  return rc;
}

// -support address [confirm]
//
// The archive holds this computer's logs and catalogues, so it goes to the
// support address that the support text names; any other address must be
// confirmed with a last argument "confirm".
int option_support(Settings& s, const std::vector<std::string>& args) {
  const std::string address = textArgument(args[1]);
  const bool confirmed = args.size() > 2 && iequalsAscii(textArgument(args[2]), "confirm");
  const std::string supportAddress = email_support_address(s.config);
  if (!address.empty() && !confirmed && !(supportAddress.size() > 0 && iequalsAscii(address, supportAddress))) {
    std::printf(
        "%s is not the support address%s%s; the archive of logs and catalogues was not sent. To send it "
        "there, repeat the command with \"confirm\" after the address\n",
        address.c_str(), supportAddress.empty() ? "" : " ", supportAddress.c_str());
    std::fflush(stdout);
    return static_cast<int>(platform::kErrorInvalidParameter);
  }
  const int rc = email_client_logs(s, address);
  if (rc != 0)
    std::printf("problem (%d) encountered in sending email, please test your email credentials first\n", rc);
  else
    std::printf("zip file generated and successfully sent\n");
  std::fflush(stdout);
  return rc;
}

}  // namespace vorn
