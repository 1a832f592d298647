// The results of the snapshot steps, numbered as the Windows snapshot
// service numbers them, so that every failure message prints the value an
// administrator can look up.
#pragma once
#include <cstdint>

namespace platform {

constexpr uint32_t kSnapOk = 0;
constexpr uint32_t kSnapFalse = 1;                      // S_FALSE
constexpr uint32_t kSnapNotImplemented = 0x80004001u;   // E_NOTIMPL
constexpr uint32_t kSnapUnexpected = 0x8000FFFFu;       // E_UNEXPECTED
constexpr uint32_t kSnapAccessDenied = 0x80070005u;     // E_ACCESSDENIED
constexpr uint32_t kSnapOutOfMemory = 0x8007000Eu;      // E_OUTOFMEMORY
constexpr uint32_t kSnapInvalidArg = 0x80070057u;       // E_INVALIDARG
constexpr uint32_t kSnapChangedMode = 0x80010106u;      // RPC_E_CHANGED_MODE
constexpr uint32_t kSnapTooLate = 0x80010119u;          // RPC_E_TOO_LATE
constexpr uint32_t kSnapNoSecurityPackages = 0x8001011Au;
constexpr uint32_t kSnapBadState = 0x80042301u;         // VSS_E_BAD_STATE
constexpr uint32_t kSnapServiceUnexpected = 0x80042302u;  // VSS_E_UNEXPECTED
constexpr uint32_t kSnapProviderNotRegistered = 0x80042304u;
constexpr uint32_t kSnapProviderVeto = 0x80042306u;
constexpr uint32_t kSnapObjectNotFound = 0x80042308u;
constexpr uint32_t kSnapAsyncPending = 0x00042309u;
constexpr uint32_t kSnapAsyncFinished = 0x0004230Au;
constexpr uint32_t kSnapAsyncCancelled = 0x0004230Bu;
constexpr uint32_t kSnapVolumeNotSupported = 0x8004230Cu;
constexpr uint32_t kSnapVolumeNotSupportedByProvider = 0x8004230Eu;
constexpr uint32_t kSnapUnexpectedProviderError = 0x8004230Fu;
constexpr uint32_t kSnapInvalidXmlDocument = 0x80042311u;
constexpr uint32_t kSnapMaxVolumesReached = 0x80042312u;
constexpr uint32_t kSnapFlushWritesTimeout = 0x80042313u;
constexpr uint32_t kSnapHoldWritesTimeout = 0x80042314u;
constexpr uint32_t kSnapUnexpectedWriterError = 0x80042315u;
constexpr uint32_t kSnapSetInProgress = 0x80042316u;
constexpr uint32_t kSnapMaxSnapshotsReached = 0x80042317u;
constexpr uint32_t kSnapWriterInfrastructure = 0x80042318u;
constexpr uint32_t kSnapWriterNotResponding = 0x80042319u;
constexpr uint32_t kSnapInsufficientStorage = 0x8004231Fu;
constexpr uint32_t kSnapRebootRequired = 0x80042401u;
constexpr uint32_t kSnapTransactionFreezeTimeout = 0x80042402u;
constexpr uint32_t kSnapTransactionThawTimeout = 0x80042403u;
constexpr uint32_t kSnapWriterStatusNotAvailable = 0x80042409u;
constexpr uint32_t kSnapNestedVolumeLimit = 0x8004232Cu;
constexpr uint32_t kSnapWriterInconsistent = 0x800423F0u;
constexpr uint32_t kSnapWriterOutOfResources = 0x800423F1u;
constexpr uint32_t kSnapWriterTimeout = 0x800423F2u;
constexpr uint32_t kSnapWriterRetryable = 0x800423F3u;
constexpr uint32_t kSnapWriterNonRetryable = 0x800423F4u;

// The published name of a result ("VSS_E_BAD_STATE"); nullptr for a value
// without one.
const char* snapshotResultName(uint32_t result);

}  // namespace platform
