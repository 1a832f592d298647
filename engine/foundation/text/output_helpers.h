// Small output helpers: a hexadecimal dump on the console and a base64 copy
// of a file for the encoded parts of e-mails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// Prints "<label> : " and every byte as two lower-case hexadecimal digits,
// then a line feed, on standard output.
void printHex(std::string_view label, const void* bytes, size_t count);

// Encodes the whole input file as base64 (RFC 4648 alphabet, "=" padding) into
// the output file, 72 characters to a line, every line (the last, shorter one
// included) ended by CR LF. 0; -1 the input cannot be opened; -2 the output
// cannot be created; -3 a read or write failed.
[[nodiscard]] int base64EncodeFile(const std::string& inputPath, const std::string& outputPath);

}  // namespace vorn
