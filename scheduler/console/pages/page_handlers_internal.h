// The handlers of the console's settings pages, e-mail and disk image
// pages, host pages, wizard and console state, one per request row; the set
// that names them is pageHandlers() (page_handlers.h).
#pragma once
#include "scheduler/console/common/console_call.h"

namespace vorn::console::pages {

// Settings form and SMTP password.
bool submit_ini(ConsoleCall& call);
bool save_smtp_password(ConsoleCall& call);
// Settings, expert and schedule pages.
bool json_setting(ConsoleCall& call);
bool saving_settings_tab_data(ConsoleCall& call);
bool json_expert(ConsoleCall& call);
bool saving_expert_tab_data(ConsoleCall& call);
bool json_schedule(ConsoleCall& call);
bool saving_schedule_tab_data(ConsoleCall& call);
// The ranges of their numbers.
bool json_value_bounds(ConsoleCall& call);
// E-mail page.
bool json_email(ConsoleCall& call);
bool saving_email_tab_data(ConsoleCall& call);
bool send_test_email(ConsoleCall& call);
bool send_email_logs(ConsoleCall& call);
// Disk image page and its days.
bool sel_day(ConsoleCall& call);
bool json_image_state(ConsoleCall& call);
bool saving_disk_image_tab_data(ConsoleCall& call);
// Host pages.
bool json_host_client(ConsoleCall& call);
bool json_lock_gui(ConsoleCall& call);
bool json_host_server(ConsoleCall& call);
bool json_web_portal(ConsoleCall& call);
bool saving_host_client_tab_data(ConsoleCall& call);
bool saving_host_server_tab_data(ConsoleCall& call);
bool saving_host_web_portal_tab_data(ConsoleCall& call);
// Wizard marker and validations.
bool start_wizard(ConsoleCall& call);
bool end_wizard(ConsoleCall& call);
bool encryption_key_validation(ConsoleCall& call);
bool password_validation(ConsoleCall& call);
// Console state and set-up.
bool initialization(ConsoleCall& call);
bool get_show_expert(ConsoleCall& call);
bool get_show_host(ConsoleCall& call);
bool set_show_expert(ConsoleCall& call);
bool set_show_host(ConsoleCall& call);
bool validate_credentials(ConsoleCall& call);

}  // namespace vorn::console::pages
