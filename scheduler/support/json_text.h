// The small text helpers of the console's JSON replies and of the
// remote-management agent: the JSON string escaper, the hexadecimal form
// encoder and the pair writers that append to a bounded reply.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct cJSON;

namespace vorn::scheduler {

// A console reply holds at most this many bytes with its terminator; the
// writers never let the text pass kJsonReplyCapacity - 2 characters.
constexpr size_t kJsonReplyCapacity = 131068;

// The one escaper of the JSON texts the service writes by hand (cJSON trees
// escape their own): '"', '/' and '\' get a backslash before them;
// backspace, tab, line feed, form feed and carriage return become \b \t \n
// \f \r, and every other byte below 0x20 becomes \u00XX, so that a file
// name holding a control byte still gives valid JSON; every other byte is
// copied unchanged. The result is at most six times the input.
std::string jsonEscape(std::string_view text);

// Two upper-case hexadecimal digits per byte.
std::string hexEncode(std::string_view bytes);

// Appends the piece unchanged. A piece that would pass the reply's bound is
// left out whole (false), so the reply never ends in half a value.
[[nodiscard]] bool appendJsonText(std::string& reply, std::string_view piece);
// "\"name\":value" or "\"name\":\"escaped value\"", then the separator (none
// when it is empty). Names are literals of the callers and go out unescaped.
[[nodiscard]] bool appendJsonInt(std::string& reply, const char* name, int32_t value, std::string_view separator);
[[nodiscard]] bool appendJsonString(std::string& reply, const char* name, std::string_view value,
                                    std::string_view separator);
[[nodiscard]] bool appendJsonUInt(std::string& reply, const char* name, uint32_t value, std::string_view separator);
[[nodiscard]] bool appendJsonUInt64(std::string& reply, const char* name, uint64_t value, std::string_view separator);

// The bytes of a hexDecode text: two digits (either case) a byte; a digit
// that is no hexadecimal digit counts as 0 and a last odd digit is dropped,
// so "6G" gives 0x60 and "616" gives "a".
std::string hexDecode(std::string_view text);

// The closing step of the console's JSON reads: a line feed, then the tree
// printed with one member a line and tab indentation. The tree stays the
// caller's. False when the printed tree would pass the reply's bound (the
// line feed alone is then appended).
[[nodiscard]] bool appendJsonTree(std::string& reply, const cJSON* tree);

}  // namespace vorn::scheduler
