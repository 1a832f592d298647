// File names as text. The system's names are bytes; inside the program a name
// is UTF-8 text (the catalogue keeps it as UTF-16). A name that is not valid
// UTF-8 is carried in one escape form, so that no file is left out, shown
// wrong or restored under another name because of its name:
//
//   every byte of the name that does not belong to a valid UTF-8 character
//   becomes U+FFFD (the replacement character, "\xEF\xBF\xBD") followed by
//   the byte as two upper-case hexadecimal digits: "caf\xE9" becomes
//   "caf\xEF\xBF\xBD" "E9", which reads "caf<U+FFFD>E9";
//   a U+FFFD that a valid name itself holds is written the same way, as its
//   three bytes "<U+FFFD>EF<U+FFFD>BF<U+FFFD>BD", so that the mark never
//   stands for itself in a name's text.
//
// The contract:
// - nameBytes(nameText(b)) == b for every byte sequence b;
// - nameText(b) is valid UTF-8 (valid Unicode) for every b;
// - nameText(b) == b for every valid UTF-8 b without U+FFFD: ordinary names
//   read as they are;
// - nameText is one-to-one, so two different names never share a text, and
//   the text of a name that is not UTF-8 never equals the text of one that is
//   (it holds a mark that stands for a byte, which the other cannot hold).
// - An escape only ever stands for a byte from 0x80 to 0xFF: decoding never
//   makes a '/', a '.' or a NUL, so a path checked as text stays as safe
//   once it is bytes.
//
// Every function of platform/ that takes a path takes it as text and hands
// the system nameBytes of it; listings and link texts come back as nameText.
// Text that nameText cannot have made (a mark followed by anything but an
// escape of a byte from 0x80 up) is taken as it stands.
#pragma once
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::string nameText(std::string_view bytes);
[[nodiscard]] std::string nameBytes(std::string_view text);

// The length of the valid UTF-8 character at text[at], or 0 when the bytes
// there are not one (a stray or missing continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF).
[[nodiscard]] size_t utf8CharLength(std::string_view text, size_t at);

}  // namespace platform
