// Copying a file into place without ever exposing half of it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

// Writes bytes at offset into a copy of the file at path and puts the copy
// in place of it, the same way: the old content is copied to a temporary
// file beside it (inside the kernel where it can be, never whole through
// memory, so a file of any size can be patched), the bytes are written over
// it at the offset (extending it where they pass its end), and the copy is
// flushed and renamed over the file. A missing file counts as empty. The
// file gets the permission bits mode. 0 or the Windows error: 87 when the
// offset lies beyond the file's end (no hole is made) or bytes is empty, 5
// when path is no regular file, 112 disk full, or the failing call's.
[[nodiscard]] uint32_t patchFileAtomic(const std::string& path, uint64_t offset, std::string_view bytes,
                                       uint32_t mode);

}  // namespace platform
