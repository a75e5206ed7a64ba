// The numbers that "write" takes: digits only, 0 to 65535, and nothing that
// could turn into another port.
#include "cli/decimal.h"

#include <gtest/gtest.h>

namespace {

struct DecimalCase {
  const char* text;
  bool valid;
  uint16_t value;
};

const DecimalCase kCases[] = {
    {"489", true, 489},
    {"0", true, 0},
    {"007", true, 7},
    {"65535", true, 65535},
    {"000000000000000000065535", true, 65535},
    {"65536", false, 0},
    {"70000", false, 0},       // would be port 4464 in 16 bits
    {"4294967785", false, 0},  // would be 489 in 32 bits
    {"99999999999999999999999999", false, 0},
    {"", false, 0},
    {"0x1E9", false, 0},  // would be port 0
    {"12abc", false, 0},
    {" 42", false, 0},
    {"42 ", false, 0},
    {"+17", false, 0},
    {"-17", false, 0},
    {"-0", false, 0},
    {"\2625", false, 0},  // 0xB2 then '5': a non-ASCII byte is no digit
};

TEST(ParseDecimal16, Table) {
  for (const DecimalCase& c : kCases) {
    uint16_t number = 12345;
    EXPECT_EQ(ParseDecimal16(c.text, &number), c.valid)
        << "text: \"" << c.text << "\"";
    EXPECT_EQ(number, c.valid ? c.value : 12345)
        << "text: \"" << c.text << "\"";
  }
}

}  // namespace
