// The numbers that "write" takes.
#include "cli/decimal.h"

bool ParseDecimal16(const char* text, uint16_t* number) {
  if (*text == '\0') return false;
  uint32_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*text - '0');
    // Checked at each digit, so that no length of text can wrap around.
    if (value > 0xFFFF) return false;
  }
  *number = static_cast<uint16_t>(value);
  return true;
}
