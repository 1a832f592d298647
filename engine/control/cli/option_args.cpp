/*
 * Fetches and vets option arguments: a secret is read before its text is checked, as a typed one
 * is unknown until then, while names are either refused or made printable.
 */
#include "engine/control/cli/option_args.h"

#include <cstdio>

#include "engine/control/run/interrupts.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "platform/process/terminal.h"

namespace vorn {

bool secretArgument(std::string_view arg, const std::string& prompt, std::string& secret) {
  // Only the whole argument counts: "-abc" is taken as the secret itself.
  if (arg != kSecretFromInput) {
    secret.assign(arg);
    return true;
  }
  if (!platform::readSecretLine(prompt, secret)) {
    std::printf("no secret could be read from standard input\n");
    return false;
  }
  // The read outlasts a stop request (the line is read to its end): a secret
  // typed after the user asked to stop is not stored.
  if (interruptRequested()) {
    secureWipe(secret);
    return false;
  }
  return true;
}

bool argumentIsText(std::string_view text, const std::string& shownAs, ConversionName which) {
  if (isValidUtf8(text)) return true;
  const int n = static_cast<int>(which);
  // The blank travels with the number: kSecond gives "conversion 2 to utf8", kPlain "conversion to
  // utf8".
  const std::string numbered = n == 0 ? std::string() : " " + std::to_string(n);
  logMessage(nullptr, kLogError, "%s: MSDN error %d encountered in command line conversion%s to utf8.",
             shownAs.c_str(), static_cast<int>(kConvInvalid), numbered.c_str());
  return false;
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !isValidUtf8(name)) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  // Bytes suffice: in valid UTF-8 a '/' byte is never part of a longer character, and 0xC2 is
  // followed by 0x80 to 0xBF, so C2 85 is refused and C2 A0 passes.
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080 to U+009F, the second set of control characters.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string shownName(std::string_view name) {
  // Swapping single ASCII bytes afterwards keeps the repaired text valid.
  std::string shown = toValidUtf8(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown;
}

}  // namespace vorn
