/*
 * Holds the tables that tell the dispatcher how to serve a console request, and the search through
 * them. The dispatcher looks in requestRows for GET and POST, and turns to jsonRows only for a
 * name that starts with "json" and found no row there. The row it gets names the token to check
 * before anything runs, whether the settings lock is held around the handler, and how the
 * handler's result becomes a status and a reply text. The row's name is also the exact,
 * case-sensitive key for findConsoleHandler, so a name changed here must change in its handler set
 * too, odd spellings included.
 */
#include "scheduler/console/api/request_table.h"

#include "scheduler/console/common/web_helpers.h"

namespace vorn::console {

// The tab after the colon is plain JSON white space; the login replies put it in the same place.
const char* const kReplyOk = "{\"response\":\t\"OK\"}";
const char* const kReplyFail = "{\"response\":\t\"FAIL\"}";

namespace {

using M = RowMethod;
using T = RowToken;
using R = RowReply;
// P is met by a host token, or by a console token unless lockGUI is 2. H takes a host token alone,
// and O asks for none, which the two login rows need because they are where tokens come from.
constexpr T P = T::kProtected;
constexpr T H = T::kHostPage;
constexpr T O = T::kOpen;
// Carries the same text as kReplyOk and has to stay equal to it: rows with a fixed reply send this
// one, kOkOrFail rows send the other.
constexpr const char* kOk = "{\"response\":\t\"OK\"}";

// Earlier rows win: a longer name that shares its start with an earlier row
// goes to that row.
const RequestRow kRows[] = {
    {"LatestLog", M::kGet, P, false, R::kHandlerText},
    {"vorn_webserver_status", M::kGet, O, false, R::kFixed, "vorn_status_up"},
    {"start_wizard", M::kGet, P, true, R::kFixed, kOk},
    {"end_wizard", M::kGet, P, true, R::kFixed, kOk},
    {"monitor_stop_button", M::kGet, P, false, R::kFixed, ""},
    {"get_show_expert", M::kGet, P, false, R::kHandlerText},
    {"get_show_host", M::kGet, P, false, R::kHandlerText},
    {"sel_day", M::kPost, P, true, R::kFixedOrFail, ""},
    {"throughput_test", M::kPost, P, true, R::kTextOrFail, kOk},
    {"CPU_utilization", M::kPost, P, false, R::kHandlerText},
    {"selection_test", M::kPost, P, false, R::kHandlerText},
    {"firewall_test", M::kPost, P, false, R::kStatus},
    {"sync_remote_to_local", M::kPost, P, false, R::kHandlerText},
    {"test_commands", M::kPost, P, false, R::kStatus},
    {"monitor_backup", M::kPost, P, false, R::kHandlerText},
    {"log_data", M::kPost, P, true, R::kHandlerText},
    {"monitor_throughput", M::kPost, P, false, R::kHandlerText},
    {"monitor_errors", M::kPost, P, false, R::kHandlerText},
    {"monitor_storage", M::kPost, P, false, R::kHandlerText},
    {"monitor_log", M::kPost, P, true, R::kSentOr404},
    {"set_show_expert", M::kPost, P, true, R::kHandlerText},
    {"set_show_host", M::kPost, P, true, R::kHandlerText},
    {"monitor_selections", M::kPost, P, false, R::kHandlerText},
    {"file_tree_data", M::kPost, P, false, R::kHandlerText},
    {"json_restore_computers", M::kPost, P, false, R::kHandlerText},
    {"json_restore_tree", M::kPost, P, false, R::kHandlerText},
    {"Json_load_software_agreeement", M::kPost, P, false, R::kHandlerText},
    {"Json_engine_impersonate", M::kPost, P, true, R::kHandlerText},
    {"Json_impersonation_domains", M::kPost, P, true, R::kHandlerText},
    {"initialization", M::kPost, P, true, R::kFixed, ""},
    {"Json_load_service_agreeement", M::kPost, P, false, R::kHandlerText},
    {"json_loadtreeViewSelections_vss", M::kPost, P, true, R::kHandlerText},
    {"json_loadtreeViewSelections", M::kPost, P, true, R::kHandlerText},
    {"json_restore_folders", M::kPost, P, false, R::kHandlerText},
    {"json_restore_search", M::kPost, P, false, R::kHandlerText},
    {"restore_files_folders", M::kPost, P, false, R::kHandlerText},
    {"json_restore_files", M::kPost, P, false, R::kHandlerText},
    {"RestoreRefresh_Click", M::kPost, P, false, R::kHandlerText},
    {"folder_tree_data", M::kPost, P, false, R::kHandlerText},
    {"json_change_selection", M::kPost, P, true, R::kHandlerText},
    {"selection_tree_data", M::kPost, P, true, R::kHandlerText},
    {"monitor_progress", M::kPost, P, false, R::kHandlerText},
    {"json_selections", M::kPost, P, true, R::kHandlerText},
    {"monitor_restore", M::kPost, P, false, R::kHandlerText},
    {"create_folder", M::kPost, P, false, R::kFixedOrFail, kOk},
    {"log_index", M::kPost, P, false, R::kHandlerText},
    {"save_sel", M::kPost, P, true, R::kOkOrFail},
    {"selections_text", M::kPost, P, true, R::kHandlerText},
    {"save_smtp_password", M::kPost, P, true, R::kFixedOrFail, ""},
    // submit_ini takes the settings lock itself, for the writing of the INI only.
    // The saves that can forget a secret moved to another server answer
    // themselves: OK, or which secrets must be entered again.
    {"submit_ini", M::kPost, P, false, R::kTextOrFail, "OK"},
    {"saving_email_tab_data", M::kPost, P, true, R::kTextOrFail, kOk},
    {"saving_settings_tab_data", M::kPost, P, true, R::kFixedOrFail, kOk},
    {"saving_disk_image_tab_data", M::kPost, P, true, R::kFixedOrFail, "OK"},
    {"saving_expert_tab_data", M::kPost, P, true, R::kFixedOrFail, kOk},
    {"encryption_key_validation", M::kPost, O, true, R::kAuthToken},
    {"password_validation", M::kPost, O, true, R::kHostToken},
    {"saving_schedule_tab_data", M::kPost, P, true, R::kFixedOrFail, kOk},
    {"generateSelections", M::kPost, P, true, R::kFixedOrFail, "OK"},
    {"saving_host_client_tab_data", M::kPost, H, true, R::kFixedOrFail, kOk},
    {"saving_host_server_tab_data", M::kPost, H, true, R::kTextOrFail, kOk},
    {"saving_host_web_portal_tab_data", M::kPost, H, true, R::kTextOrFail, kOk},
    {"refresh_vss", M::kPost, P, false, R::kOkTrapFail},
    {"send_email_logs", M::kPost, P, false, R::kOkOrFail},
    {"validate_credentials", M::kPost, P, false, R::kOkOrFail},
    {"reinstall_scheduler", M::kPost, P, false, R::kNoHandler},
    {"send_test_email", M::kPost, P, false, R::kOkOrFail},
    {"backup_now", M::kPost, P, false, R::kHandlerText},
    {"backup_full_now", M::kPost, P, false, R::kHandlerText},
    {"vornkey", M::kGet, P, false, R::kVornkey},
};

// These rows are tried after kRows, so a POST that fits a row there never gets here. Since kAny
// takes every method, PUT and DELETE reach them as well. The "(" in "json_web_portal(" is part of
// the match: "json_web_portal" alone finds no row and ends as 404, though requiredToken still asks
// for the host token by its own list of names. A row that sets the settings lock must not have a
// handler that takes that lock itself, because a std::mutex locked twice by one thread hangs.
const RequestRow kJsonRows[] = {
    {"json_service", M::kAny, P, false, R::kHandlerText},
    {"json_ini", M::kAny, P, false, R::kHandlerText},
    {"json_brand_computer_info", M::kAny, P, false, R::kHandlerText},
    {"json_email", M::kAny, P, false, R::kHandlerText},
    {"json_host_client", M::kAny, H, false, R::kHandlerText},
    {"json_lock_gui", M::kAny, P, false, R::kHandlerText},
    {"json_host_server", M::kAny, H, false, R::kHandlerText},
    {"json_web_portal(", M::kAny, H, false, R::kHandlerText},
    {"json_schedule", M::kAny, P, false, R::kHandlerText},
    {"json_setting", M::kAny, P, false, R::kHandlerText},
    {"json_overview_detail", M::kAny, P, true, R::kHandlerText},
    {"json_overview_monitor", M::kAny, P, false, R::kHandlerText},
    {"json_expert", M::kAny, P, false, R::kHandlerText},
    {"json_value_bounds", M::kAny, P, false, R::kHandlerText},
    {"json_image_state", M::kAny, P, true, R::kHandlerText},
    {"json_key", M::kAny, P, false, R::kHandlerText},
};

}  // namespace

std::span<const RequestRow> requestRows() { return kRows; }
std::span<const RequestRow> jsonRows() { return kJsonRows; }

// The first row whose method fits and whose name starts the request name, letter case aside, or
// null. Whatever follows the row's name is ignored, so a query string does no harm:
// "vornkey?key=..." finds "vornkey". The order of rows matters for the same reason: were
// "json_loadtreeViewSelections" placed before its "_vss" form, it would take both requests. The
// pointer refers to the static tables and stays valid while the program runs.
const RequestRow* findRequestRow(std::span<const RequestRow> rows, std::string_view name, std::string_view method) {
  for (const RequestRow& row : rows) {
    // A row with the wrong method is passed over, not refused: GET "save_sel" finds no row and
    // goes on to the static-file step.
    const bool methodFits = row.method == RowMethod::kAny || (row.method == RowMethod::kGet && method == "GET") ||
                            (row.method == RowMethod::kPost && method == "POST");
    if (methodFits && startsWithNoCase(name, row.name)) return &row;
  }
  return nullptr;
}

}  // namespace vorn::console
