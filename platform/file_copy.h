// Copying a file into place without ever exposing half of it.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Copies the regular file `from` to `to`. The bytes go to a temporary file in
// the destination's folder that is renamed over `to` only once every byte is
// written, so a failed or killed copy never leaves a partial file under the
// final name (an existing `to` stays as it was). With `durable` the copy is
// flushed (fsync) before the rename and the folder entry after it. The copy
// gets the source's permission bits. Returns 0 or the Windows error: 2 missing
// source, 3 missing destination folder, 5 source not a regular file, 112 disk
// full, or whatever the failing call reported.
[[nodiscard]] uint32_t copyFileAtomic(const std::string& from, const std::string& to, bool durable = true);

// The same, with the permission bits `mode` in place of the source's: the
// copy never shows other bits under either name.
[[nodiscard]] uint32_t copyFileAtomic(const std::string& from, const std::string& to, bool durable, uint32_t mode);

}  // namespace platform
