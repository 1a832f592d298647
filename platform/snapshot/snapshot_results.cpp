/*
 * Translates a numeric snapshot result into symbolic text that a message can show beside the
 * number. A constant table pairs the values of snapshot_results.h with string literals, and the
 * one lookup walks it from the top until a value matches. No state changes, so calls can come in
 * any order and from several threads.
 */
#include "platform/snapshot/snapshot_results.h"

namespace platform {

namespace {

struct NamedResult {
  uint32_t value;
  const char* name;
};

// kSnapOk has no row, so 0 yields no name, just as an unknown value does. Values must stay
// distinct: a second row with the same value would never be reached.
constexpr NamedResult kNames[] = {
    {kSnapFalse, "S_FALSE"},
    {kSnapNotImplemented, "E_NOTIMPL"},
    {kSnapUnexpected, "E_UNEXPECTED"},
    {kSnapAccessDenied, "E_ACCESSDENIED"},
    {kSnapOutOfMemory, "E_OUTOFMEMORY"},
    {kSnapInvalidArg, "E_INVALIDARG"},
    {kSnapChangedMode, "RPC_E_CHANGED_MODE"},
    {kSnapTooLate, "RPC_E_TOO_LATE"},
    {kSnapNoSecurityPackages, "RPC_E_NO_GOOD_SECURITY_PACKAGES"},
    {kSnapBadState, "VSS_E_BAD_STATE"},
    {kSnapServiceUnexpected, "VSS_E_UNEXPECTED"},
    {kSnapProviderNotRegistered, "VSS_E_PROVIDER_NOT_REGISTERED"},
    {kSnapProviderVeto, "VSS_E_PROVIDER_VETO"},
    {kSnapObjectNotFound, "VSS_E_OBJECT_NOT_FOUND"},
    {kSnapAsyncPending, "VSS_S_ASYNC_PENDING"},
    {kSnapAsyncFinished, "VSS_S_ASYNC_FINISHED"},
    {kSnapAsyncCancelled, "VSS_S_ASYNC_CANCELLED"},
    {kSnapVolumeNotSupported, "VSS_E_VOLUME_NOT_SUPPORTED"},
    {kSnapVolumeNotSupportedByProvider, "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER"},
    {kSnapUnexpectedProviderError, "VSS_E_UNEXPECTED_PROVIDER_ERROR"},
    {kSnapInvalidXmlDocument, "VSS_E_INVALID_XML_DOCUMENT"},
    {kSnapMaxVolumesReached, "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED"},
    {kSnapFlushWritesTimeout, "VSS_E_FLUSH_WRITES_TIMEOUT"},
    {kSnapHoldWritesTimeout, "VSS_E_HOLD_WRITES_TIMEOUT"},
    {kSnapUnexpectedWriterError, "VSS_E_UNEXPECTED_WRITER_ERROR"},
    {kSnapSetInProgress, "VSS_E_SNAPSHOT_SET_IN_PROGRESS"},
    {kSnapMaxSnapshotsReached, "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED"},
    {kSnapWriterInfrastructure, "VSS_E_WRITER_INFRASTRUCTURE"},
    {kSnapWriterNotResponding, "VSS_E_WRITER_NOT_RESPONDING"},
    {kSnapInsufficientStorage, "VSS_E_INSUFFICIENT_STORAGE"},
    {kSnapRebootRequired, "VSS_E_REBOOT_REQUIRED"},
    {kSnapTransactionFreezeTimeout, "VSS_E_TRANSACTION_FREEZE_TIMEOUT"},
    {kSnapTransactionThawTimeout, "VSS_E_TRANSACTION_THAW_TIMEOUT"},
    {kSnapWriterStatusNotAvailable, "VSS_E_WRITER_STATUS_NOT_AVAILABLE"},
    {kSnapNestedVolumeLimit, "VSS_E_NESTED_VOLUME_LIMIT"},
    {kSnapWriterInconsistent, "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT"},
    {kSnapWriterOutOfResources, "VSS_E_WRITERERROR_OUTOFRESOURCES"},
    {kSnapWriterTimeout, "VSS_E_WRITERERROR_TIMEOUT"},
    {kSnapWriterRetryable, "VSS_E_WRITERERROR_RETRYABLE"},
    {kSnapWriterNonRetryable, "VSS_E_WRITERERROR_NONRETRYABLE"},
};

}  // namespace

const char* snapshotResultName(uint32_t result) {
  // For example 0x8004230F, which btrfsTake answers when a copy fails, gives
  // "VSS_E_UNEXPECTED_PROVIDER_ERROR". The pointer refers to a string literal, so it stays valid
  // and must not be freed.
  for (const NamedResult& n : kNames)
    if (n.value == result) return n.name;
  // Callers must test for null before printing, since a null pointer is no valid text for %s.
  return nullptr;
}

}  // namespace platform
