// Arguments of the settings and key chain options beyond the dispatcher's
// conventions (dispatcher.h): every text must be UTF-8, names that become
// folders must be plain, and a secret may be given as "-" and then typed on
// standard input instead.
#pragma once
#include <string>
#include <string_view>

#include "engine/foundation/config/secure_wipe.h"
#include "platform/errors.h"

namespace vorn {

// The run's result when an argument is not valid text.
constexpr int kResultArgumentNotText = -3489;

// The run's result when a secret was to come from standard input and none
// came.
constexpr int kResultNoSecret = platform::kErrorHandleEof;

// A secret text, wiped when it goes out of scope.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { secureWipe(text); }
};

// The argument that stands for "read the secret from standard input".
inline constexpr std::string_view kSecretFromInput = "-";

// The secret an argument gives: the argument itself, or, when it is "-", one
// line of standard input (without echo on a terminal, prompt on standard
// error). Either form then goes through the same quote rules as the argument
// always did (the key chain setters drop the quotes themselves). False, with a
// line on standard output, when the line could not be read, and false when a
// stop request came while it was typed. The caller wipes the secret.
[[nodiscard]] bool secretArgument(std::string_view arg, const std::string& prompt, std::string& secret);

// Which conversion an argument check names in its message: the plain form,
// or the numbered forms 1, 2 and 3 of the options that take several texts.
enum class ConversionName : int { kPlain = 0, kFirst = 1, kSecond = 2, kThird = 3 };

// True when the text is valid UTF-8. Otherwise logs the Error
// "<shownAs>: MSDN error 1113 encountered in command line conversion ... to
// utf8." and returns false; the caller then ends the run with
// kResultArgumentNotText. shownAs never holds the text itself, which may be a
// secret.
[[nodiscard]] bool argumentIsText(std::string_view text, const std::string& shownAs, ConversionName which);

// A name that becomes one folder or file name (account, computer, domain, an
// installation's base name): valid UTF-8, not empty, not "." or "..", no
// blank at either end, no '/', '\\' or control character.
bool isPlainName(std::string_view name);

// A name as a message shows it: invalid UTF-8 and control characters
// replaced, so that it cannot break or steer the console's lines.
std::string shownName(std::string_view name);

}  // namespace vorn
