/*
 * Maps an option and its argument count to the handler that runs it. The table is constant, so the
 * rows handed out stay valid for the whole run. Rows pointing at option_not_available still match,
 * so those options get a printed line and kResultNotAvailable instead of passing for unknown ones.
 */
#include "engine/control/options_quiet.h"

#include "engine/foundation/text.h"

namespace vorn {

namespace {

// The counts include the program. "-date" is the one row that is not quiet:
// its run prints the header and opens a session like any job.
constexpr QuietOption kOptions[] = {
    {"-ini", 9, 9, option_ini},
    {"-settings", 4, 4, option_settings},
    {"-pwe", 3, 3, option_pwe},
    {"-pws", 3, 3, option_pws},
    {"-pwz", 3, 3, option_pwz},
    {"-pwk", 3, 3, option_pwk},
    {"-pwq", 4, 4, option_pwq},
    {"-ident", 5, 5, option_ident},
    {"-pwr", 12, 13, option_pwr},
    {"-pwp", 8, 8, option_pwp},
    {"-dump", 3, 3, option_dump},
    {"-keys", 3, 3, option_keys},
    {"-dkey", 5, 5, option_dkey},
    {"-drdb", 7, 7, option_drdb},
    {"-comparekey", 4, 4, option_comparekey},
    {"-enc", 4, 4, option_enc},
    {"-dec", 4, 4, option_dec},
    {"-sha", 3, 3, option_sha},
    {"-date", 4, 4, option_date},
    {"-genmb", 4, 4, option_genmb},
    {"-gui", 2, 2, option_gui},
    {"-legal", 2, 2, option_legal},
    {"-querynet", 2, 2, option_querynet},
    {"-unzip", 3, 4, option_not_available},
    {"-email", 2, 3, option_not_available},
    {"-support", 3, 3, option_not_available},
    {"-firewall", 3, 3, option_not_available},
    {"-perf", 2, 2, option_not_available},
    {"-net", 2, 2, option_not_available},
    {"-reform", 2, 2, option_not_available},
    {"-db", 3, 3, option_not_available},
    {"-upgrade", 2, 2, option_not_available},
    {"-checkupgrade", 2, 3, option_not_available},
    {"-forceupgrade", 2, 2, option_not_available},
};

}  // namespace

std::span<const QuietOption> quietOptions() { return kOptions; }

// An unknown option and a known one with the wrong count both give null, so a caller cannot tell
// them apart from the result.
const QuietOption* findQuietOption(std::string_view option, int argc) {
  for (const QuietOption& row : kOptions) {
    // The count check also guards the handlers, which index args without testing its size. "-enc"
    // needs argc 4, the program, the option and two paths, so args holds 3 entries and args[2]
    // exists. Lowering a minCount means checking its handler first.
    if (iequalsAscii(option, row.name) && argc >= row.minCount && argc <= row.maxCount) return &row;
  }
  return nullptr;
}

}  // namespace vorn
