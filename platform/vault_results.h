// The results of the vault operations (store, fetch, delete, list, set up)
// as their callers see them, whichever back-end gave them. They sit beside
// the registry so that a back-end's client library can give them without
// including the vault dispatch above it.
#pragma once
#include "platform/errors.h"

namespace platform {

constexpr int VAULT_RC_FAILED = 1;                 // a failure that is neither of the two below
constexpr int VAULT_RC_RETRY = kErrorLockViolation;  // 33: transient trouble; trying again later may work
constexpr int VAULT_RC_NOT_FOUND = -6;             // the vault was reached and has no such object
constexpr int VAULT_RC_QUERY_INCOMPLETE = -303;    // a listing stopped before its end
constexpr int VAULT_RC_UPLOAD_EXCEPTION = -709;    // an upload trapped an exception
constexpr int VAULT_RC_RETRIES_EXHAUSTED = -1842;  // a delete never got through its retries
constexpr int VAULT_RC_UNSUPPORTED = kErrorNotSupported;    // the slot's method stores nothing
constexpr int VAULT_RC_BAD_PATH = kErrorInvalidParameter;  // a path that leaves the vault
// The vault's service refused the slot's account or secret (libcurl's
// CURLE_LOGIN_DENIED): the set-up of a slot gives it for a refused login
// alone, never for a network failure or a clock the service will not take.
constexpr int VAULT_RC_LOGIN_DENIED = 67;

}  // namespace platform
