// The portals: the web portal's status records and the legacy portal's
// reports, both sent through the portal post pool.
//
// Every portal entry of the key chain whose protocol is set is a portal:
// version 0 the web portal, version 1 a legacy portal. An entry's host
// record may carry a login as "user:password@host"; the login then travels
// as HTTP basic authentication, never in the URL, the form or a log line.
#pragma once
#include <cstdint>
#include <string>

#include "engine/control/session/status_record.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// Posts one status record to every web portal entry; 0 also when nothing was
// sent, -707 after a trapped fault. The first call of the run creates the
// session's Connection record (it may change the record it is given); later
// Connection records change only the fields that changed. What the portal was
// last told is the run's (Settings::run.portal): two runs share none of it.
[[nodiscard]] int vorn_web_portal_status(Settings& settings, StatusRecord& record, bool force, bool synchronous);

// Waits until no post of the pool is running; with freePool the pool is
// freed and the next post makes a new one. Never called by a pool worker.
void close_post_threads(bool freePool);

// Legacy portal: the client fields at the session start, the reporter the
// runs call (type: 0 operation begins, 1 final, 4 backup and 5 restore file
// progress, 6 retention, 7 scan, 8 end of job) and the final record.
void status_legacy_init(Settings& settings);
int call_sftp_dbase(Settings& settings, int type, const std::string& name, int64_t fileNumber, int64_t totalFiles,
                    int64_t sizeKB, int64_t totalKB, int64_t bytes);
int legacy_portal_final(Settings& settings);
// Where the legacy reports take the session's error count from: the status
// writers' count, installed at start-up; until then they report 0.
void legacy_set_error_count(uint64_t (*count)(const Settings&));

}  // namespace vorn
