// Conversion of the decimal numbers that "write" takes.
#include "cli/decimal.h"

static bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

int32_t DecimalToInt32(const char* text) {
  while (IsSpace(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;

  // The magnitude is gathered in 64 bits and held at one past INT32_MAX, which
  // is enough to tell both limits apart without ever overflowing.
  const int64_t ceiling = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > ceiling) magnitude = ceiling;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(magnitude > INT32_MAX ? INT32_MAX : magnitude);
}
