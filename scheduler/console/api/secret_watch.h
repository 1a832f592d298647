// The console's tokens stand for the encryption key and the console
// (master) password of the key chain. The engine changes them ("-pwe",
// "-pwk") by rewriting the key chain file, so the console looks at that
// file before it checks a token: when either record differs from what it
// last saw, every token is revoked and the user proves the new secret.
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::console {

// Revokes every console token of the service when the encryption key or the
// console password in the key chain at path differ from what the service's
// last call saw (a key chain that appeared, vanished or cannot be read counts
// as a change of the records it held). The first call only takes note. Cheap
// when the file is unchanged: one stat.
void revokeTokensWhenSecretsChange(service::ServiceState& service, const std::string& keyChainFile);

}  // namespace vorn::console
