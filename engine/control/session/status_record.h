// The status record: what the status writers last recorded about the
// session, in the shape the web portal's form takes it (field names are the
// form's). The writers fill it under the status lock and hand a copy to the
// portal poster.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

struct StatusRecord {
  bool send = false;   // post it at the next dispatch; cleared by the post
  bool touch = false;  // set only while status_session_touch dispatches
  uint64_t sessionId = 0;
  std::string version;
  std::string stage;
  uint64_t errors = 0, warnings = 0;
  int32_t retCode = 0;
  // "Connection", "Message", "Selection", "Storage", "Network" or "WDI";
  // empty just after the session start.
  std::string recordType;

  // Progress.
  uint64_t t_perc = 0, t_files = 0, t_bytes = 0, i_file = 0, i_byte = 0, i_perc = 0, src_bytes = 0;
  std::string i_name;
  // Transfer figures and the estimated seconds left.
  uint64_t xfer_t_files = 0, xfer_t_bytes = 0, xfer_i_file = 0, xfer_i_byte = 0, xfer_i_perc = 0,
           xfer_x_bytes = 0, xfer_eta_sec = 0;

  // Message block.
  std::string m_type, message, file_name;
  int32_t msdn = 0;

  // Selection block.
  uint64_t number = 0;
  std::string op, source, selection;
  int32_t recursive = 0;

  // Storage block.
  uint64_t selected_files = 0, selected_bytes = 0, restorable_files = 0, restorable_bytes = 0, shared_files = 0,
           shared_bytes = 0, unique_bytes = 0, backedup_bytes = 0;
  int32_t remote_vaults = 0, index = 0;
  double mps_up = 0, mps_down = 0;
  std::string ini_path, log_path, sel_path;

  int32_t wdiperc = 0;
};

// Prepares the record for a write of the given type: send set, touch clear,
// the Message and Selection blocks cleared, the type set. The progress,
// transfer and Storage figures and wdiperc are kept.
void prepareStatusRecord(StatusRecord& record, std::string_view type);

}  // namespace vorn
