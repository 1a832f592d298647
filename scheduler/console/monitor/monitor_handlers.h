// The console's monitor requests: the overview page, the status monitors
// and the progress monitor over the engine's status.db, the session logs,
// and the requests that run the engine and answer with what it said.
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console {

// Every handler below, each under the name of its request row.
ConsoleHandlerSet monitorHandlers();

// Overview: the newest sessions, streamed; the four-week calendar.
bool overviewDetail(ConsoleCall& call);
bool overviewMonitor(ConsoleCall& call);

// The rows of the body's session ({"session_id": "<decimal id>"}) in one
// table each.
bool monitorBackup(ConsoleCall& call);
bool monitorRestore(ConsoleCall& call);
bool monitorThroughput(ConsoleCall& call);
bool monitorErrors(ConsoleCall& call);
bool monitorStorage(ConsoleCall& call);
bool monitorSelections(ConsoleCall& call);

// What the newest session is doing now.
bool monitorProgress(ConsoleCall& call);

// Session logs, always named by a session id: the newest session's log
// (LatestLog), a session's log (monitor_log), its page index (log_index)
// and the characters between two page positions (log_data, with "start" and
// "end").
bool latestLog(ConsoleCall& call);
bool monitorLog(ConsoleCall& call);
bool logIndex(ConsoleCall& call);
bool logData(ConsoleCall& call);

// Engine runs.
bool throughputTest(ConsoleCall& call);
bool firewallTest(ConsoleCall& call);
bool syncRemoteToLocal(ConsoleCall& call);
bool testCommands(ConsoleCall& call);
bool backupNow(ConsoleCall& call);
bool backupFullNow(ConsoleCall& call);
bool engineImpersonate(ConsoleCall& call);
bool impersonationDomains(ConsoleCall& call);
bool loadServiceAgreement(ConsoleCall& call);
bool loadSoftwareAgreement(ConsoleCall& call);
bool cpuUtilization(ConsoleCall& call);
// Stops the engine of the installation when it runs.
bool monitorStopButton(ConsoleCall& call);

}  // namespace vorn::console
