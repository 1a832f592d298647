/*
 * Resets what belongs to a single write, so an old message or selection does not go out again with
 * a later record.
 */
#include "engine/control/session/status_record.h"

namespace vorn {

void prepareStatusRecord(StatusRecord& record, std::string_view type) {
  record.send = true;
  record.touch = false;
  record.m_type.clear();
  record.message.clear();
  record.file_name.clear();
  record.msdn = 0;
  record.number = 0;
  record.op.clear();
  record.source.clear();
  record.selection.clear();
  record.recursive = 0;
  record.recordType = type;
}

}  // namespace vorn
