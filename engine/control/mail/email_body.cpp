// What the engine's mail bodies share: the style block and the support text
// of <program folder>/<base>.hlp.
#include <array>

#include "engine/control/mail/email.h"
#include "engine/control/mail/mail_message.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The status report sets its heading rows in class h, its figures in class e and its issue rows in
// class f, so renaming one of these here changes the look of that mail.
constexpr std::array<const char*, 20> kStyleRules = {
    "body {background-color: #ffffff; color: #000000;}",
    "body, td, th, h1, h2 {font-family: sans-serif;}",
    "pre {margin: 0px; font-family: monospace;}",
    "a:link {color: #000099; text-decoration: none; background-color: #ffffff;}",
    "a:hover {text-decoration: underline;}",
    "table {border-collapse: collapse;}",
    "<! -- .center {text-align: center;} -->",
    "<! -- .center table { margin-left: auto; margin-right: auto; text-align: center;}  -->",
    ".center th { text-align: center !important; }",
    "td, th { border: 1px solid #000000; font-size: 110%; vertical-align: baseline;}",
    "h1 {font-size: 110%;}",
    "h2 {font-size: 125%;}",
    ".p {text-align: left;}",
    ".e {background-color: #ccccff; font-weight: normal; color: #000000; width:110px; font-size: 12px;}",
    ".f {background-color: #ccccff; font-weight: normal; color: #000000; font-size: 12px;}",
    ".h {background-color: #9999cc; font-weight: bold; color: #000000; font-size: 12px;}",
    ".v {background-color: #cccccc; color: #000000; width:110px; font-size: 12px;} ",
    ".vr {background-color: #cccccc; text-align: right; color: #000000;}",
    "img {float: left; border: 0px;}",
    "hr {width: 600px; background-color: #cccccc; border: 0px; height: 1px; color: #000000;}",
};

// The support file is small text; anything larger is not one.
constexpr uint64_t kSupportFileCap = 64 * 1024;

}  // namespace

// Leaves the body and html elements open: the caller appends its content and then the closing
// tags. The rules keep their order, since in CSS a later rule of equal weight overrides an earlier
// one.
std::string email_style_block() {
  std::string block = "\r\n<html><head></head>\r\n<style type='text/css'>\r\n";
  for (const char* rule : kStyleRules) block += std::string(rule) + "\r\n";
  return block + "</style>\r\n<body>\r\n";
}

// A file that cannot be read gives an empty text, which callers treat as having no support line to
// show.
std::string email_support_text(const SettingsConfig& config) {
  std::string bytes;
  if (!platform::readWholeFile(platform::joinPath(config.path, config.baseName + ".hlp"), bytes, kSupportFileCap)
           .ok())
    return "";
  std::string text;
  if (looksLikeUtf16le(bytes)) {
    // UTF-16 that does not convert counts as no support text; other bytes are made valid UTF-8
    // instead of being refused.
    if (utf16leBytesToUtf8(bytes, text) != 0) return "";
  } else {
    text = toValidUtf8(bytes);
  }
  // The byte order mark is removed after decoding, so one test serves both encodings.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Without a line break find_first_of gives npos and the whole text is kept; a file that begins
  // with a line break gives an empty text.
  return text.substr(0, text.find_first_of("\r\n"));
}

// Returns the first word of the support line that passes isMailAddress once its wrapping is gone.
// A word in parentheses with a full stop after it loses the full stop, then the closing and the
// opening parenthesis.
std::string email_support_address(const SettingsConfig& config) {
  const std::string text = email_support_text(config);
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t,;", from), text.size());
    std::string word = text.substr(from, end - from);
    if (word.rfind("mailto:", 0) == 0) word.erase(0, 7);
    while (!word.empty() && (word.back() == '.' || word.back() == ')' || word.back() == '>')) word.pop_back();
    while (!word.empty() && (word.front() == '(' || word.front() == '<')) word.erase(0, 1);
    if (isMailAddress(word)) return word;
    // Steps over the separator; after the last word this is size + 1, which ends the loop.
    from = end + 1;
  }
  return "";
}

}  // namespace vorn
