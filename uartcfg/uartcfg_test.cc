// The register operations against the in-process fake library: which ports
// they read and write, in what order, with which values, and their refusals.
// The operations print nothing; the messages belong to the options.
#include "uartcfg/uartcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portio/portio.h"
#include "tests/fake_portio.h"

namespace {

struct Access {
  char kind;  // 'r' for a read, 'w' for a write
  uint16_t port;
  uint16_t value;
  bool operator==(const Access& o) const {
    return kind == o.kind && port == o.port && value == o.value;
  }
};

void PrintTo(const Access& a, std::ostream* os) {
  char text[32];
  snprintf(text, sizeof text, "%c %03X %04X", a.kind, a.port, a.value);
  *os << text;
}

struct OperationCase {
  const char* name;
  char operation;  // 'd' SelectDevice, 'm' SetMode, 'f' SetFlow
  int8_t argument;
  uint16_t device_function;
  uint16_t mode_flow;
  int result;  // ignored for SelectDevice, which has none
  std::vector<Access> accesses;
};

// The table keeps one case to a line or two, as written.
// clang-format off
const OperationCase kCases[] = {
    // SelectDevice replaces bits 7-4 only.
    {"select_keeps_function", 'd', 2, 0x13, 0, 0,
     {{'r', 0x1E9, 0x13}, {'w', 0x1E9, 0x23}}},
    {"select_keeps_upper_byte", 'd', 1, 0xAB25, 0, 0,
     {{'r', 0x1E9, 0xAB25}, {'w', 0x1E9, 0xAB15}}},
    {"select_from_power_on", 'd', 1, 0x0000, 0, 0,
     {{'r', 0x1E9, 0x00}, {'w', 0x1E9, 0x10}}},

    // SetMode rewrites 0x1E9 with function 0, then changes bits 1-0 of 0x1EA.
    {"mode_device2", 'm', 2, 0x23, 0xF9, 1,
     {{'r', 0x1E9, 0x23}, {'w', 0x1E9, 0x20}, {'r', 0x1EA, 0xF9},
      {'w', 0x1EA, 0xFA}}},
    {"mode_any_function", 'm', 0, 0x1F, 0xFB, 1,
     {{'r', 0x1E9, 0x1F}, {'w', 0x1E9, 0x10}, {'r', 0x1EA, 0xFB},
      {'w', 0x1EA, 0xF8}}},
    {"mode_keeps_other_bits", 'm', 1, 0x10, 0xFB, 1,
     {{'r', 0x1E9, 0x10}, {'w', 0x1E9, 0x10}, {'r', 0x1EA, 0xFB},
      {'w', 0x1EA, 0xF9}}},
    {"mode_keeps_upper_byte", 'm', 3, 0x20, 0x8004, 1,
     {{'r', 0x1E9, 0x20}, {'w', 0x1E9, 0x20}, {'r', 0x1EA, 0x8004},
      {'w', 0x1EA, 0x8007}}},
    {"mode_no_device_0x05", 'm', 1, 0x05, 0x00, 0,
     {{'r', 0x1E9, 0x05}}},
    {"mode_no_device_0x00", 'm', 1, 0x00, 0x00, 0,
     {{'r', 0x1E9, 0x00}}},
    {"mode_device3", 'm', 1, 0x30, 0x00, 0,
     {{'r', 0x1E9, 0x30}}},
    {"mode_device3_any_function", 'm', 1, 0x35, 0x00, 0,
     {{'r', 0x1E9, 0x35}}},
    {"mode_device15", 'm', 1, 0xF0, 0x00, 0,
     {{'r', 0x1E9, 0xF0}}},
    {"mode_upper_byte_no_device", 'm', 1, 0x0110, 0x00, 0,
     {{'r', 0x1E9, 0x0110}}},

    // SetFlow changes bit 2 of 0x1EA and writes it even when unchanged.
    {"flow_rts", 'f', 1, 0x10, 0x02, 1,
     {{'r', 0x1E9, 0x10}, {'w', 0x1E9, 0x10}, {'r', 0x1EA, 0x02},
      {'w', 0x1EA, 0x06}}},
    {"flow_auto", 'f', 0, 0x10, 0x06, 1,
     {{'r', 0x1E9, 0x10}, {'w', 0x1E9, 0x10}, {'r', 0x1EA, 0x06},
      {'w', 0x1EA, 0x02}}},
    {"flow_clears_function_first", 'f', 0, 0x1C, 0x06, 1,
     {{'r', 0x1E9, 0x1C}, {'w', 0x1E9, 0x10}, {'r', 0x1EA, 0x06},
      {'w', 0x1EA, 0x02}}},
    {"flow_keeps_other_bits", 'f', 1, 0x2A, 0xFB, 1,
     {{'r', 0x1E9, 0x2A}, {'w', 0x1E9, 0x20}, {'r', 0x1EA, 0xFB},
      {'w', 0x1EA, 0xFF}}},
    {"flow_auto_keeps_upper_byte", 'f', 0, 0x20, 0xFFFF, 1,
     {{'r', 0x1E9, 0x20}, {'w', 0x1E9, 0x20}, {'r', 0x1EA, 0xFFFF},
      {'w', 0x1EA, 0xFFFB}}},
    {"flow_device3", 'f', 1, 0x35, 0x00, 0,
     {{'r', 0x1E9, 0x35}}},
    {"flow_upper_byte_no_device", 'f', 1, 0x0120, 0x00, 0,
     {{'r', 0x1E9, 0x0120}}},
};
// clang-format on

class OperationTest : public testing::TestWithParam<OperationCase> {
 protected:
  void SetUp() override {
    ResetFake();
    ASSERT_TRUE(LoadPortIo());
  }
  void TearDown() override { ReleasePortIo(); }
};

TEST_P(OperationTest, AccessesAndResult) {
  const OperationCase& c = GetParam();
  g_fake.ports[kDeviceFunctionPort] = c.device_function;
  g_fake.ports[kAddressModeFlowPort] = c.mode_flow;

  testing::internal::CaptureStdout();
  int result = 0;
  switch (c.operation) {
    case 'd':
      SelectDevice(c.argument);
      break;
    case 'm':
      result = SetMode(c.argument);
      break;
    default:
      result = SetFlow(c.argument);
      break;
  }
  std::string output = testing::internal::GetCapturedStdout();

  if (c.operation != 'd') {
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(output, "");
  // Every access goes through the log, so an exact compare of it also
  // holds every register that the case does not name to its value.
  ASSERT_LE(g_fake.log_size, kFakeLogSize);
  std::vector<Access> seen;
  for (size_t i = 0; i < g_fake.log_size; ++i) {
    const FakeAccess& a = g_fake.log[i];
    seen.push_back(Access{a.write ? 'w' : 'r', a.port, a.value});
  }
  EXPECT_EQ(seen, c.accesses);
}

INSTANTIATE_TEST_SUITE_P(Registers, OperationTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<OperationCase>& i) {
                           return std::string(i.param.name);
                         });

// No value is cached between operations: each one reads afresh what the
// register holds now, whoever changed it in between.
TEST(OperationSequence, ReadsRegistersAfresh) {
  ResetFake();
  ASSERT_TRUE(LoadPortIo());
  testing::internal::CaptureStdout();
  SelectDevice(1);
  EXPECT_EQ(SetMode(2), 1);
  g_fake.ports[kDeviceFunctionPort] = 0x00;  // another program deselects
  EXPECT_EQ(SetFlow(1), 0);
  g_fake.ports[kDeviceFunctionPort] = 0x20;
  g_fake.ports[kAddressModeFlowPort] = 0x01;
  EXPECT_EQ(SetFlow(1), 1);
  testing::internal::GetCapturedStdout();
  ReleasePortIo();
  EXPECT_EQ(g_fake.ports[kAddressModeFlowPort], 0x05);
  EXPECT_EQ(g_fake.ports[kDeviceFunctionPort], 0x20);
}

}  // namespace
