// Text at the driver boundary: names that the driver returns are decoded leniently, names and
// source text handed to the driver must be NUL-terminated without an inner NUL.
#pragma once

#include <string>
#include <string_view>

namespace vorlin::driver::safe::text {

// UTF-8 text from bytes: every invalid sequence (its longest start that could still have been
// valid, or one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// `text` as a NUL-terminated string; an embedded NUL ends with a panic.
std::string c_string(std::string_view text);

}  // namespace vorlin::driver::safe::text
