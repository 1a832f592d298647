/*
 * Holds the one set of status hooks that the scan calls.
 */
#include "engine/selection/scan_status.h"

namespace vorn {

namespace {
ScanStatusSink g_sink;
}

void setScanStatusSink(ScanStatusSink sink) { g_sink = std::move(sink); }
const ScanStatusSink& scanStatusSink() { return g_sink; }

}  // namespace vorn
