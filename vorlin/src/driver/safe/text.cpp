#include "driver/safe/text.hpp"

#include "zev/panic.hpp"

namespace vorlin::driver::safe::text {
namespace {

// The length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid; `taken` is then
// the number of bytes its replacement covers.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& taken) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  taken = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  std::size_t n = 1;
  while (n <= need && i + n < bytes.size()) {
    const unsigned char c = byte(i + n);
    if (n == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  taken = n;
  return n == need + 1 ? n : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken;
    if (sequence_at(bytes, i, taken) != 0) {
      out.append(bytes.substr(i, taken));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += taken;
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken;
    if (sequence_at(bytes, i, taken) == 0) return false;
    i += taken;
  }
  return true;
}

std::string c_string(std::string_view text) {
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    zev::panic("nul byte found in provided data at position: " + std::to_string(at));
  }
  return std::string(text);
}

}  // namespace vorlin::driver::safe::text
