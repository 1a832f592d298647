// The MIME text of one e-mail, composed as a list of parts that the SMTP
// upload reads in turn: text parts are held, file parts (the logo, the
// attachment) are read and base64-encoded as they are sent, so a large
// attachment never sits in memory. Internal to the e-mail code and its tests.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/mail/email.h"
#include "engine/foundation/config/settings.h"
#include "platform/fs/file_handle.h"

namespace vorn {

// The file's bytes in base64 (72 characters to a line, each ended by CR LF),
// then text; without a file, text alone.
struct MailPart {
  std::string file;
  std::string text;
};
using MailPayload = std::vector<MailPart>;

struct MailLetter {
  std::string subject, html;
  std::string attachmentPath, attachmentName;
  bool attach = false;
};

// Cuts a list at blanks, tabs, commas and semicolons; empty pieces are
// skipped. False when a piece is not a plain address.
[[nodiscard]] bool splitMailAddresses(std::string_view list, std::vector<std::string>& addresses);
bool isMailAddress(std::string_view address);

// A header text as it may stand in a header line: control characters become
// blanks, and a text with a non-ASCII byte becomes RFC 2047 encoded words.
std::string encodeMailHeader(std::string_view utf8);

// The whole message for the envelope's lists. MailResult::kSent, or
// kAttachmentUnopened when the attachment cannot be opened.
[[nodiscard]] MailResult composeMail(const SettingsConfig& config, const std::vector<std::string>& to,
                                     const std::vector<std::string>& cc, const MailLetter& letter,
                                     MailPayload& payload);

// Hands the payload over in pieces of any size, in order.
class MailReader {
 public:
  explicit MailReader(const MailPayload& payload) : payload_(payload) {}
  // Up to n bytes; 0 at the end or after a failure.
  [[nodiscard]] size_t read(char* destination, size_t n);
  // A file part could not be opened or read to its end.
  bool failed() const { return failed_; }

 private:
  [[nodiscard]] bool refill();

  const MailPayload& payload_;
  size_t part_ = 0;
  std::string buffer_;
  size_t at_ = 0;
  platform::FileHandle file_;
  bool failed_ = false;
};

}  // namespace vorn
