// SQLite's file layer through the platform's fault seam (db_vfs.cpp).
#pragma once

namespace vorn {

inline constexpr const char* kSeamVFSName = "vorn-seam";

// Registers the layer as SQLite's default, once per process; the database
// layer does it before any database opens. 0, or the SQLite error.
[[nodiscard]] int registerSeamVFS();

}  // namespace vorn
