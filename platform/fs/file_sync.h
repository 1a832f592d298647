// Durable replacement of a file that another library writes (for example a
// database copy): a temporary name beside the target, a flush of its data,
// then a rename over the target.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A fresh name beside path, unique among this host's processes:
// "<path>.tmp-<pid>-<n>".
[[nodiscard]] std::string tempPathBeside(const std::string& path);

// fsync of one file's data and metadata: 0 or the Windows error.
[[nodiscard]] uint32_t syncFile(const std::string& path);

// Deferred writes (writeFileDeferred) leave a flush owed to the file system
// of their folder. oweFlush records one (0, or the Windows error when the
// folder cannot be reached); flushDeferredWrites settles every one owed, with
// one syncfs per file system: 0, or the first Windows error, the flushes
// that failed staying owed. A caller that must not go on unless what was
// written before is durable calls it first.
[[nodiscard]] uint32_t oweFlush(const std::string& folder);
[[nodiscard]] uint32_t flushDeferredWrites();
// Whether some deferred write is not yet known durable.
[[nodiscard]] bool flushOwed();

}  // namespace platform
