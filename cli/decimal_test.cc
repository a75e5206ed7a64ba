// The number conversion of "write", which must clamp at 32 bits on every
// platform, whatever width the C library's int or long has.
#include "cli/decimal.h"

#include <gtest/gtest.h>

namespace {

struct DecimalCase {
  const char* text;
  int32_t value;
};

const DecimalCase kCases[] = {
    {"489", 489},
    {"0", 0},
    {"", 0},
    {"-", 0},
    {"+", 0},
    {"x12", 0},
    {"0x1E9", 0},
    {"12abc", 12},
    {" \t\n\v\f\r42", 42},
    {"+17", 17},
    {"-17", -17},
    {"- 5", 0},
    {"+-5", 0},
    {"007", 7},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"99999999999999999999999999", INT32_MAX},
    {"-99999999999999999999999999", INT32_MIN},
    {"4294967785", INT32_MAX},  // would wrap to 489 in 32-bit arithmetic
    {"\2625", 0},               // 0xB2 then '5': a non-ASCII byte is no digit
};

TEST(DecimalToInt32, Table) {
  for (const DecimalCase& c : kCases) {
    EXPECT_EQ(DecimalToInt32(c.text), c.value) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
