// The engine's file-open call: CreateFile-style access, share and creation
// arguments, carried out over FileHandle.
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs/file_handle.h"

namespace platform {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
enum CreationDisposition : uint32_t { kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3 };

// Opens path (read: kOpenExisting; write: kCreateNew or kCreateAlways, new
// files mode 0600). With testRead and read access the whole file is read
// once in 1 MiB steps and the handle rewound; a failed read fails the open.
// A failure writes one "Unable to open [...] because ..." debug line to the
// open-call log, except a read-only open without sharing, which callers use
// as a quiet probe. Share modes have no meaning on Linux. An invalid handle on
// failure, with the Windows error in the last error.
[[nodiscard]] FileHandle VORNCreateFile(const std::string& path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                          bool testRead);

// Where the open call's debug lines go: the engine's log, once the engine
// says so. context is the path the line concerns. Until a sink is set the
// lines go nowhere.
using OpenCallLog = void (*)(const std::string& context, const std::string& line);
void setOpenCallLog(OpenCallLog sink);

}  // namespace platform
