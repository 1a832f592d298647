// The "-dump" listing of the settings record: identity texts, folders, INI
// values and host facts; and, only when the key chain's password was given
// and is right, the deciphered secrets, the portal entries and the remote
// vault slots. Every value line is a fixed label, the value and "]". The text
// is UTF-8 on standard output: a Linux console needs no switch to a UTF-16
// mode for it.
#pragma once
#include <cstdio>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Prints the record; it reads the record and changes nothing in it.
// showSecrets is the result of dumpPasswordAccepted.
void dumpSettings(Settings& s, bool showSecrets, std::FILE* out = stdout);

// May the dump show the secrets? The password is the one given on the
// command line (kept for compatibility, although other users can see a
// command line), or, when none was given, one line read from standard input,
// without echo when that is a terminal. True only when it passes the key
// chain's password check.
bool dumpPasswordAccepted(const Settings& s, const std::string* commandLinePassword);

}  // namespace vorn
