// The MIME layout of the engine's mails: multipart/mixed holding a
// multipart/related part (the plain and HTML alternatives, then the inline
// logo) and at most one attachment.
#include "engine/control/mail/mail_message.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "engine/control/mail/email.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/dates.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// A multiple of 3, so a full line encodes without padding: 54 / 3 * 4 = 72.
constexpr size_t kLineBytes = 54;  // 72 base64 characters
// One read takes 54 * 1024 = 55296 bytes. As a whole number of lines, it lets a file be encoded
// chunk by chunk with short lines and padding only at its end.
constexpr size_t kLinesPerRead = 1024;
// Raw bytes of one RFC 2047 word: its base64 text and frame stay within 75.
constexpr size_t kWordBytes = 45;

// Opens the nested parts, mixed, related and alternative, and writes the plain text. The
// alternative part is left open for htmlPart, which adds the HTML and closes it. The outer
// boundary must match the one that composeMail names in the mail's header.
constexpr const char* kRelatedOpen =
    "--vorn_mixed_boundary\r\nContent-Type: multipart/related;\r\n\tboundary=\"vorn_related_boundary\"\r\n\r\n\r\n"
    "--vorn_related_boundary\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"vorn_alternative_boundary\"\r\n"
    "\r\n--vorn_alternative_boundary\r\nContent-Type: text/plain;\r\n\tcharset=\"us-ascii\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\n\r\nPlease see attachments for summary status for your "
    "backup\r\n\r\n\r\n\r\n\r\n";
// Ends with the blank line that closes the part's headers; the logo's base64 lines must follow
// directly.
constexpr const char* kLogoHeader =
    "--vorn_related_boundary\r\nContent-Type: image/jpeg; name=\"logo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-ID: <vorn_logo>\r\nContent-Disposition: inline; filename=\"logo.jpeg\"\r\n\r\n";
// Needed with or without a logo, because kRelatedOpen opens the related part in both cases.
constexpr const char* kRelatedClose = "--vorn_related_boundary--\r\n\r\n";
// The last text of each mail. Its leading line breaks set the boundary on a line of its own after
// whatever precedes it.
constexpr const char* kMixedClose = "\r\n\r\n--vorn_mixed_boundary--\r\n\r\n";

void appendBase64Lines(std::string& out, const unsigned char* data, size_t n) {
  // 72 characters and one more, because EVP_EncodeBlock also writes a terminating NUL.
  unsigned char encoded[kLineBytes / 3 * 4 + 1];
  // 100 bytes become a line of 54 bytes (72 characters) and one of 46 bytes (64 characters,
  // padded). With n equal to 0 nothing is added.
  for (size_t at = 0; at < n; at += kLineBytes) {
    const size_t length = std::min(kLineBytes, n - at);
    const int written = EVP_EncodeBlock(encoded, data + at, static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
    out += "\r\n";
  }
}

std::string base64Text(std::string_view bytes) {
  // Rounds up to whole groups of 3 bytes and adds room for the NUL, which resize then drops: 45
  // bytes need 60 characters and 1.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bytes of the UTF-8 character that begins with c.
size_t utf8Length(unsigned char c) {
  // Continuation bytes (0x80 to 0xBF) fall through to 1, so a scan over damaged text still moves
  // forward.
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Accepts ASCII letters, digits, hyphens and single dots between other characters. A dot is not
// required, so a bare host name passes.
bool isDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.') return false;
  char previous = 0;
  for (char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

bool isLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  for (char c : local) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses blanks, control characters and non-ASCII bytes. CR and LF are among them, so an
    // address cannot break the header line it is written into.
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("<>()[]\\,;:\"@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// "<36 characters in the form of a UUID><'@' and the sender's domain>": random,
// so that two mails sent in the same second never share an id.
std::string messageId(const std::string& from) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::fill(std::begin(bytes), std::end(bytes), 0);
  std::string id;
  char pair[3];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 group the 32 hex digits as 8-4-4-4-12, which makes 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    id += pair;
  }
  const size_t at = from.rfind('@');
  return id + (at == std::string::npos ? from : from.substr(at));
}

// Writes the addresses as they are, so they must have passed splitMailAddresses. The separator may
// fold the line: the Cc list uses a line break followed by a blank, which continues the header.
void appendAddressLine(std::string& out, const char* header, const std::vector<std::string>& addresses,
                       const char* separator) {
  out += header;
  for (size_t i = 0; i < addresses.size(); ++i) out += (i == 0 ? "" : separator) + ("<" + addresses[i] + ">");
}

// A parameter of a header line: quoted ASCII, or RFC 2231 for other text.
std::string mailParameter(const char* name, std::string_view value) {
  std::string clean;
  // Control characters become '_', since a CR or LF in a file name would end the header line.
  for (char c : value) clean += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '_' : c;
  if (isAsciiText(clean)) {
    std::string quoted;
    for (char c : clean) {
      // Quotes and backslashes get a backslash before them, so a quote inside the name does not
      // end the quoted value.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return std::string(name) + "=\"" + quoted + "\"";
  }
  std::string encoded = std::string(name) + "*=UTF-8''";
  char hexByte[4];
  for (char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '.' || c == '-' ||
        c == '_') {
      encoded += c;
    } else {
      // Writes each byte as a percent sign and two hex digits, so a two-byte character such as
      // U+00FC becomes %C3%BC. Three characters and the NUL fill hexByte.
      std::snprintf(hexByte, sizeof hexByte, "%%%02X", u);
      encoded += hexByte;
    }
  }
  return encoded;
}

// The content type of a file by its name's extension.
const char* contentTypeOf(std::string_view name) {
  const std::string lower = asciiLower(name);
  const auto endsWith = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".html") || endsWith(".htm")) return "text/html";
  if (endsWith(".zip")) return "application/zip";
  if (endsWith(".jpg") || endsWith(".jpeg")) return "image/jpeg";
  if (endsWith(".txt") || endsWith(".log")) return "text/plain";
  return "application/octet-stream";
}

// A ".zip" attachment travels as "<name>.RENAMEME" (mail filters drop ZIP
// files); its content type still says what it is.
std::string attachmentHeader(const std::string& name) {
  // Needs at least one character before the extension; a file named just ".zip" keeps its name.
  const bool renamed = name.size() > 4 && iequalsAscii(std::string_view(name).substr(name.size() - 4), ".zip");
  const std::string shown = renamed ? name + ".RENAMEME" : name;
  return std::string("--vorn_mixed_boundary\r\nContent-Type: ") + contentTypeOf(name) + ";\r\n  " +
         mailParameter("name", shown) +
         "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n  " +
         mailParameter("filename", shown) + "\r\n\r\n";
}

// The HTML alternative: 8-bit as designed, unless the body could end a MIME
// part early (a boundary line) or break the SMTP line limit; then base64.
std::string htmlPart(const std::string& html) {
  bool longLine = false;
  size_t lineStart = 0;
  // Runs one step past the last character, so a final line without a line feed is measured too. A
  // carriage return counts towards the length: 990 passes, 991 leads to base64. SMTP allows 998
  // characters before the line end.
  for (size_t i = 0; i <= html.size() && !longLine; ++i)
    if (i == html.size() || html[i] == '\n') {
      longLine = i - lineStart > 990;
      lineStart = i + 1;
    }
  // All three boundaries begin with this text. It is looked for anywhere in the body, not just at
  // line starts, which at worst encodes a harmless body.
  const bool holdsBoundary = html.find("--vorn_") != std::string::npos;
  std::string part = "--vorn_alternative_boundary\r\nContent-Type: text/html; charset=\"utf-8\"\r\n";
  if (!longLine && !holdsBoundary) {
    part += "Content-Transfer-Encoding: 8bit\r\n\r\n" + html + "\r\n";
  } else {
    part += "Content-Transfer-Encoding: base64\r\n\r\n";
    appendBase64Lines(part, reinterpret_cast<const unsigned char*>(html.data()), html.size());
  }
  return part + "--vorn_alternative_boundary--\r\n\r\n";
}

// The file must be a regular one as well as open for reading, so a directory never becomes a mail
// part.
bool canOpen(const std::string& path) {
  platform::FileHandle file;
  return platform::statFollowingLinks(path).isRegular && file.open(path, platform::OpenMode::kRead) == 0;
}

}  // namespace

bool isMailAddress(std::string_view address) {
  // Splits at the last '@'. An earlier one falls into the local part, which refuses it, so exactly
  // one is accepted.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || address.size() > 254) return false;
  return isLocalPart(address.substr(0, at)) && isDomain(address.substr(at + 1));
}

// Succeeds with an empty result for an empty list or one of separators alone, so the caller must
// check for that. On failure addresses may still hold the pieces before the bad one and must not
// be used.
bool splitMailAddresses(std::string_view list, std::vector<std::string>& addresses) {
  addresses.clear();
  size_t from = 0;
  while (from <= list.size()) {
    const size_t end = std::min(list.find_first_of(" \t,;", from), list.size());
    const std::string_view piece = list.substr(from, end - from);
    // Two separators in a row, such as a comma and a blank, give an empty piece, which is skipped.
    if (!piece.empty()) {
      if (!isMailAddress(piece)) return false;
      addresses.emplace_back(piece);
    }
    from = end + 1;
  }
  return true;
}

// ASCII text passes unchanged apart from control characters, which become blanks so that a subject
// stays on its header line. Other text becomes a row of RFC 2047 words in base64, cut between
// characters.
std::string encodeMailHeader(std::string_view utf8) {
  std::string text;
  for (char c : utf8) text += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  if (isAsciiText(text)) return text;
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = from;
    while (end < text.size()) {
      const size_t next = end + utf8Length(static_cast<unsigned char>(text[end]));
      // Stops before the character that would exceed 45 bytes. Thirty characters of 2 bytes make a
      // first word of 22 (44 bytes) and a second of 8 (16 bytes).
      if (next - from > kWordBytes) break;
      end = next;
    }
    // A cut-off last character may claim more bytes than there are, so end is held to the text's
    // size; the lower bound makes each word take at least one byte.
    end = std::min(std::max(end, from + 1), text.size());
    // Folds the header between words. RFC 2047 has readers drop the white space between
    // neighbouring encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64Text(std::string_view(text).substr(from, end - from)) + "?=";
    from = end;
  }
  return out;
}

// Builds the mail as a list of parts for MailReader: a part without a file is plain text, while a
// part with one is the file in base64 followed by its text. kSent here means that the payload is
// ready; nothing has been sent yet.
MailResult composeMail(const SettingsConfig& config, const std::vector<std::string>& to,
                       const std::vector<std::string>& cc, const MailLetter& letter, MailPayload& payload) {
  payload.clear();
  // Checked before anything is composed, so a refused mail leaves the payload empty.
  if (letter.attach && !canOpen(letter.attachmentPath)) return MailResult::kAttachmentUnopened;
  std::string head = "Date: " + formatMailDate(true) + " +0000";
  appendAddressLine(head, "\r\nTo: ", to, ", ");
  head += "\r\nFrom: <" + config.email_from + ">";
  if (!cc.empty()) appendAddressLine(head, "\r\nCc: ", cc, ",\r\n ");
  head += "\r\nMessage-ID: <" + messageId(config.email_from) +
          ">\r\nSubject: " + encodeMailHeader(letter.subject) +
          "\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"vorn_mixed_boundary\"\r\n\r\n"
          "This is a multipart message in MIME format.\r\n\r\n";
  head += kRelatedOpen + htmlPart(letter.html);
  const std::string logo = platform::joinPath(config.path, config.baseName + ".jpg");
  // The logo is optional: when it cannot be opened, the mail is composed without it and no error
  // is returned.
  if (canOpen(logo)) {
    payload.push_back({"", head + kLogoHeader});
    payload.push_back({logo, "\r\n\r\n"});
    // The text so far is already in the payload and would otherwise be sent a second time with the
    // next part.
    head.clear();
  }
  head += kRelatedClose;
  // With a logo and an attachment the payload has four parts, text and file in turn; with neither
  // it is one text part.
  if (letter.attach) {
    payload.push_back({"", head + attachmentHeader(letter.attachmentName)});
    payload.push_back({letter.attachmentPath, kMixedClose});
  } else {
    payload.push_back({"", head + kMixedClose});
  }
  return MailResult::kSent;
}

bool MailReader::refill() {
  buffer_.clear();
  at_ = 0;
  // Repeats until there are bytes to hand out, because a part can yield none and an empty buffer
  // would look like the end of the mail.
  while (buffer_.empty()) {
    if (failed_ || part_ >= payload_.size()) return false;
    const MailPart& part = payload_[part_];
    if (part.file.empty()) {
      buffer_ = part.text;
      ++part_;
      continue;
    }
    // Opens the file at its first chunk only; while it stays open, later calls read on from where
    // the last one stopped.
    if (!file_.valid() && file_.open(part.file, platform::OpenMode::kRead) != 0) {
      failed_ = true;
      return false;
    }
    std::string chunk(kLineBytes * kLinesPerRead, '\0');
    const int64_t got = file_.read(chunk.data(), chunk.size());
    if (got < 0) {
      failed_ = true;
      return false;
    }
    appendBase64Lines(buffer_, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<size_t>(got));
    // A short read marks the end of the file, after which the part's closing text follows. A file
    // of exactly 55296 bytes needs a second read, which gets 0 bytes and adds just that text.
    if (static_cast<size_t>(got) < chunk.size()) {
      (void)file_.close();  // read only: a failed close loses nothing
      buffer_ += part.text;
      ++part_;
    }
  }
  return true;
}

// Hands out at most n bytes and often fewer, since one call does not reach past the current
// buffer. 0 means the end of the mail or a failure, and failed_ tells the two apart.
size_t MailReader::read(char* destination, size_t n) {
  if (at_ >= buffer_.size() && !refill()) return 0;
  const size_t count = std::min(n, buffer_.size() - at_);
  std::copy_n(buffer_.data() + at_, count, destination);
  at_ += count;
  return count;
}

}  // namespace vorn
