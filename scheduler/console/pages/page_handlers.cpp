/*
 * Ties the text name of each page request to the function that answers it. The handlers share one
 * signature, taking the ConsoleCall and returning a bool, so one constant table can hold them all.
 * They are declared in page_handlers_internal.h, and pageHandlers() passes the table on as a set.
 * A handler that is declared there but has no row here is not part of that set.
 */
#include "scheduler/console/pages/page_handlers.h"

#include "scheduler/console/pages/page_handlers_internal.h"

namespace vorn::console {
namespace {

using namespace pages;

// Rows as the request table names them.
constexpr ConsoleHandlerEntry kPageHandlers[] = {
    {"start_wizard", start_wizard},
    {"end_wizard", end_wizard},
    {"get_show_expert", get_show_expert},
    {"get_show_host", get_show_host},
    {"sel_day", sel_day},
    {"set_show_expert", set_show_expert},
    {"set_show_host", set_show_host},
    {"initialization", initialization},
    {"save_smtp_password", save_smtp_password},
    {"submit_ini", submit_ini},
    {"saving_email_tab_data", saving_email_tab_data},
    {"saving_settings_tab_data", saving_settings_tab_data},
    {"saving_disk_image_tab_data", saving_disk_image_tab_data},
    {"saving_expert_tab_data", saving_expert_tab_data},
    {"encryption_key_validation", encryption_key_validation},
    {"password_validation", password_validation},
    {"saving_schedule_tab_data", saving_schedule_tab_data},
    {"saving_host_client_tab_data", saving_host_client_tab_data},
    {"saving_host_server_tab_data", saving_host_server_tab_data},
    {"saving_host_web_portal_tab_data", saving_host_web_portal_tab_data},
    {"send_email_logs", send_email_logs},
    {"validate_credentials", validate_credentials},
    {"send_test_email", send_test_email},
    {"json_email", json_email},
    {"json_host_client", json_host_client},
    {"json_lock_gui", json_lock_gui},
    {"json_host_server", json_host_server},
    {"json_web_portal(", json_web_portal},
    {"json_schedule", json_schedule},
    {"json_setting", json_setting},
    {"json_expert", json_expert},
    {"json_value_bounds", json_value_bounds},
    {"json_image_state", json_image_state},
};

}  // namespace

// The rows are constants with static lifetime, so they exist for the whole run and no set-up call
// has to come first.
ConsoleHandlerSet pageHandlers() { return kPageHandlers; }

}  // namespace vorn::console
