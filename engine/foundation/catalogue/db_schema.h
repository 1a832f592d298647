// Steps shared by the schema functions of status.db, fs.db and the vault
// databases. Schemas upgrade themselves: every open runs CREATE ... IF NOT
// EXISTS and then ALTER TABLE ... ADD COLUMN for the columns that later builds
// added; such optional steps fail quietly on files that have them already.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/foundation/config/db_handle.h"

namespace vorn {

// A required step: execSQLRetry; a failure closes the handle and is returned.
[[nodiscard]] int schemaRequired(DBHandle& h, std::string_view sql);
// Required steps in order; stops at the first failure.
[[nodiscard]] int schemaRequiredAll(DBHandle& h, std::initializer_list<std::string_view> sqls);
// Optional steps: quiet execSQL each, failures ignored; the last result.
int schemaOptional(DBHandle& h, std::initializer_list<std::string_view> sqls);
// Steps that change no rows but must all be done (indexes made or dropped):
// quiet execSQL each, all in one transaction (one commit and its flushes,
// not one per step), every one tried unless a failure rolled the
// transaction back. Inside a transaction the caller holds open they join
// it, and its commit makes them durable; otherwise, with 0, every step is on
// disk when the call returns. The first failure, the commit's, or 0.
[[nodiscard]] int schemaSteps(DBHandle& h, std::initializer_list<std::string_view> sqls);

// Opens on disk or as an in-memory copy.
[[nodiscard]] int openCatalogueHandle(DBHandle& h, const std::string& path, bool onDisk);
// The settings of fs.db and the vault databases: UTF-16le, page size 4096,
// cache 10000 pages (required).
[[nodiscard]] int catalogueSettings(DBHandle& h);
// The journal mode of INI dbjournal (0 OFF, 1 DELETE, 2 PERSIST, 3 TRUNCATE,
// 4 MEMORY, 5 WAL, other: none); an in-memory handle always gets OFF. Logged,
// never fails the open.
void setJournalMode(DBHandle& h, int journalType);

}  // namespace vorn
