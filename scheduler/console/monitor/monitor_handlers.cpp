/*
 * Ties the monitor request names to the functions that answer them, as one constant table handed
 * out as a set.
 */
#include "scheduler/console/monitor/monitor_handlers.h"

#include <iterator>

namespace vorn::console {

namespace {

// Each text is the name its handler is registered under, so correcting a spelling such as
// "agreeement" here would change the request name itself.
constexpr ConsoleHandlerEntry kMonitorHandlers[] = {
    {"LatestLog", latestLog},
    {"monitor_stop_button", monitorStopButton},
    {"throughput_test", throughputTest},
    {"CPU_utilization", cpuUtilization},
    {"firewall_test", firewallTest},
    {"sync_remote_to_local", syncRemoteToLocal},
    {"test_commands", testCommands},
    {"monitor_backup", monitorBackup},
    {"log_data", logData},
    {"monitor_throughput", monitorThroughput},
    {"monitor_errors", monitorErrors},
    {"monitor_storage", monitorStorage},
    {"monitor_log", monitorLog},
    {"monitor_selections", monitorSelections},
    {"Json_load_software_agreeement", loadSoftwareAgreement},
    {"Json_engine_impersonate", engineImpersonate},
    {"Json_impersonation_domains", impersonationDomains},
    {"Json_load_service_agreeement", loadServiceAgreement},
    {"monitor_progress", monitorProgress},
    {"monitor_restore", monitorRestore},
    {"log_index", logIndex},
    {"backup_now", backupNow},
    {"backup_full_now", backupFullNow},
    {"json_overview_detail", overviewDetail},
    {"json_overview_monitor", overviewMonitor},
};

}  // namespace

// Built from the table's whole range, so a new row needs no count changed here.
ConsoleHandlerSet monitorHandlers() {
  return ConsoleHandlerSet(std::begin(kMonitorHandlers), std::end(kMonitorHandlers));
}

}  // namespace vorn::console
