// The permission column of Files, Links and Dirs: the mode bits, owner and
// group a scan found on a file, link or folder, kept in one 64-bit value so
// that the catalogue's layout stays as it is:
//
//   bits  0-11  permission bits (07777: rwx of owner, group and others,
//               setuid, setgid, sticky)
//   bits 12-35  owner (user id)
//   bits 36-59  group (group id)
//   bit  60     owner and group recorded (both ids below 2^24; larger ids
//               leave the bit clear and bits 12-59 zero)
//   bit  61     mode recorded
//   bits 62-63  zero (the value is never negative)
//
// 0, what older builds wrote in every row, records nothing: a restore of
// such a version keeps its defaults. A value from 1 to 07777 (never written
// by a scan) is read as permission bits alone.
#pragma once
#include <cstdint>

#include "platform/fs/file_owner.h"
#include "platform/fs/files.h"

namespace vorn {

// What a value records, in the form the restore applies.
using RecordedPermission = platform::FileOwnership;

// The value a scan records for an entry it met (info: its lstat).
[[nodiscard]] int64_t permissionValue(const platform::FileInfo& info);
// What a stored value records; nothing for 0 and for values no build wrote.
[[nodiscard]] RecordedPermission readPermission(int64_t value);

}  // namespace vorn
