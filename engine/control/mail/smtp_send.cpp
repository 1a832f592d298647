// send_email: the SMTP transfer of one composed message through libcurl,
// with the optional trace of the conversation.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/control/mail/email.h"
#include "engine/control/mail/mail_message.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/curl_setup.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr long kConnectSeconds = 120;
// A transfer that moves nothing for this long is given up; a large
// attachment may take longer than that as a whole.
constexpr long kStallSeconds = 240;

// Where the conversation is written, and at which detail: 1 and 2 text lines
// (1 on the standard error stream, as libcurl's own verbose output would
// be), 3 and above hex dumps. Between the AUTH command and the server's
// final answer to it, what the engine sends is withheld: it is the login.
struct MailTrace {
  int level = 0;
  bool inLogin = false;
  platform::FileHandle file;  // email_debug.txt; the standard error stream while none is open
};

void email_debug_dump(std::string& out, const char* label, const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  out += textf("%s, %10.10ld bytes (0x%8.8lx)\n", label, static_cast<long>(size), static_cast<long>(size));
  for (size_t line = 0; line < size; line += 16) {
    out += textf("%4.4lx: ", static_cast<long>(line));
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < size) {
        out += kDigits[data[line + i] >> 4];
        out += kDigits[data[line + i] & 0x0F];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    for (size_t i = 0; i < 16 && line + i < size; ++i) {
      const unsigned char c = data[line + i];
      out += static_cast<char>(c >= 0x20 && c < 0x80 ? c : '.');
    }
    out += '\n';
  }
}

// Text up to its first NUL, as a "%.*s" print of it would show.
std::string_view printedPart(const char* data, size_t size) { return std::string_view(data, strnlen(data, size)); }

void email_debug_text(std::string& out, char prefix, const char* data, size_t size) {
  if (size == 0) {
    out += prefix;
    out += " (NULL)\n";
    return;
  }
  size_t from = 0;
  while (from < size) {
    size_t end = from;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    out += prefix;
    out += ' ';
    out += printedPart(data + from, end - from);
    out += '\n';
    while (end < size && (data[end] == '\r' || data[end] == '\n')) ++end;
    from = end;
  }
}

// One event's trace text to the trace file, or the standard error stream.
void writeTrace(MailTrace& trace, const std::string& text) {
  if (text.empty()) return;
  if (!trace.file.valid()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  } else {
    (void)trace.file.write(text.data(), text.size());  // a trace that cannot be written is only a trace
  }
}

int email_debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& trace = *static_cast<MailTrace*>(user);
  const std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT && startsWithNoCase(line, "AUTH")) trace.inLogin = true;
  if (type == CURLINFO_HEADER_IN && trace.inLogin && !startsWithNoCase(line, "334")) trace.inLogin = false;
  static const char kWithheld[] = "[login withheld]\r\n";
  if (type == CURLINFO_HEADER_OUT && trace.inLogin) {
    data = const_cast<char*>(kWithheld);
    size = sizeof kWithheld - 1;
  }
  static const char* const kLabels[] = {"<= Recv header", "==> Send header",  "<= Recv data",
                                        "==> Send data",  "<= Recv SSL data", "==> Send SSL data"};
  std::string out;
  if (type == CURLINFO_TEXT) {
    if (trace.level >= 3) {
      out = "== Info: ";
      out += printedPart(data, size);
    } else {
      email_debug_text(out, '*', data, size);
    }
  } else if (trace.level >= 3 && type >= CURLINFO_HEADER_IN && type <= CURLINFO_SSL_DATA_OUT) {
    email_debug_dump(out, kLabels[type - CURLINFO_HEADER_IN], reinterpret_cast<unsigned char*>(data), size);
  } else if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
    email_debug_text(out, type == CURLINFO_HEADER_IN ? '<' : '>', data, size);
  }
  writeTrace(trace, out);
  return 0;
}

// A file part that fails half-way aborts the transfer: ending the upload
// there would have the server accept a cut message.
size_t email_payload_callback(char* destination, size_t size, size_t count, void* user) {
  if (size == 0 || count == 0) return 0;
  auto& reader = *static_cast<MailReader*>(user);
  const size_t n = reader.read(destination, size * count);
  return n == 0 && reader.failed() ? CURL_READFUNC_ABORT : n;
}

// The trace of INI debug: none at 0, the standard error stream at 1,
// <program folder>/email_debug.txt (opened anew) above.
void openTrace(const Settings& settings, MailTrace& trace) {
  trace.level = settings.config.debug;
  // A trace file that cannot be made leaves the trace on the standard error
  // stream.
  if (settings.config.debug > 1)
    (void)trace.file.open(platform::joinPath(settings.config.path, "email_debug.txt"),
                          platform::OpenMode::kCreateAlways, 0666);
}

// A host name or address literal that cannot change the URL around it.
bool isMailHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool checkAddresses(const Settings& settings, const std::string& recipients, std::vector<std::string>& to,
                    std::vector<std::string>& cc) {
  const bool given = !recipients.empty();
  if (!splitMailAddresses(given ? recipients : settings.config.email_to, to) || to.empty()) return false;
  if (!given && !splitMailAddresses(settings.config.email_cc, cc)) return false;
  return isMailAddress(settings.config.email_from) && isMailHost(settings.config.smtp_host);
}

using CurlList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// TLS, when INI smtp_ssl or smtp_tls asks for it, is required, never merely
// tried, and the server is verified against the program folder's CA bundle
// (the system's trust store while there is none).
CURLcode setTransport(CURL* c, const Settings& settings, const std::string& url) {
  CurlTransport transport;
  transport.url = url;
  transport.protocols = "smtp,smtps";
  const std::string bundle = caBundlePath(settings.config);
  if (platform::statFollowingLinks(bundle).isRegular) transport.caFile = bundle;
  transport.connectTimeout = std::chrono::seconds(kConnectSeconds);
  if (const CURLcode rc = setCurlTransport(c, transport); rc != CURLE_OK) return rc;
  if (settings.config.smtp_ssl != 0 || settings.config.smtp_tls != 0)
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  return curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
}

MailResult transfer(Settings& settings, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                    const MailPayload& payload) {
  const int port = settings.config.smtp_port == 0 ? 25 : settings.config.smtp_port;
  const std::string url =
      (settings.config.smtp_tls != 0 ? "smtps://" : "smtp://") + settings.config.smtp_host + ":" + std::to_string(port);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    std::fprintf(stderr, "sending email failed: %s\n", "no transfer handle");
    return MailResult::kTransferFailed;
  }
  CURL* c = curl.get();
  if (const CURLcode rc = setTransport(c, settings, url); rc != CURLE_OK) {
    std::fprintf(stderr, "sending email failed: %s\n", curl_easy_strerror(rc));
    return MailResult::kTransferFailed;
  }
  const std::string from = "<" + settings.config.email_from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  CurlList recipients(nullptr, curl_slist_free_all);
  for (const auto* list : {&to, &cc})
    for (const std::string& address : *list) {
      curl_slist* grown = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
      if (grown == nullptr) return MailResult::kTransferFailed;
      (void)recipients.release();
      recipients.reset(grown);
    }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  std::string password = decipherSecretText(settings.config, settings.secrets.smtp_password);
  const bool login = !settings.config.smtp_user.empty() && !password.empty();
  if (login && settings.config.smtp_ssl == 0 && settings.config.smtp_tls == 0) {
    secureWipe(password);
    std::fprintf(stderr, "sending email failed: %s\n",
                 "the SMTP login would go out unencrypted; set smtp_ssl=1 (STARTTLS) or smtp_tls=1 (SMTPS) in the "
                 "INI file, or clear smtp_user; nothing was sent");
    logMessage(nullptr, kLogError,
               "E-mail not sent: the SMTP login needs TLS; set smtp_ssl=1 or smtp_tls=1 in the INI file");
    return MailResult::kLoginNeedsTls;
  }
  if (login) {
    curl_easy_setopt(c, CURLOPT_USERNAME, settings.config.smtp_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  MailReader reader(payload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, email_payload_callback);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  MailTrace trace;
  if (settings.config.debug != 0) {
    openTrace(settings, trace);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, email_debug_callback);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  secureWipe(password);
  if (reader.failed()) {
    std::fprintf(stderr, "sending email failed: %s\n", "the attachment could not be read");
    return MailResult::kAttachmentUnread;
  }
  if (rc == CURLE_OK) return MailResult::kSent;
  if (settings.config.debug != 0)
    std::printf("Server: [%s] account: [%s] error [%s]\n", url.c_str(), settings.config.smtp_user.c_str(),
                curl_easy_strerror(rc));
  std::fprintf(stderr, "sending email failed: %s\n", curl_easy_strerror(rc));
  return MailResult::kTransferFailed;
}

}  // namespace

MailResult send_email(Settings& settings, const std::string& subject, const std::string& html,
                      const std::string& attachmentPath, const std::string& attachmentName, bool attach,
                      const std::string& recipients) {
  std::vector<std::string> to, cc;
  if (!checkAddresses(settings, recipients, to, cc)) {
    std::fprintf(stderr, "sending email failed: %s\n",
                 "the sender, a recipient or the SMTP server is not a valid address; nothing was sent");
    logMessage(nullptr, kLogError,
               "E-mail not sent: the sender, a recipient or the SMTP server is not a valid address");
    return MailResult::kAddressRefused;
  }
  MailPayload payload;
  const MailLetter letter{subject, html, attachmentPath, attachmentName, attach};
  if (const MailResult composed = composeMail(settings.config, to, cc, letter, payload);
      composed != MailResult::kSent)
    return composed;
  return transfer(settings, to, cc, payload);
}

}  // namespace vorn
