// The configuration options -d, -m and -f, and the help texts they share.
#include "cli/options.h"

#include <stdint.h>
#include <stdio.h>

#include "uartcfg/uartcfg.h"

void PrintModeHelp(void) {
  printf(
      "-m\tSelect mode\n\t0: Loopback\n\t1: RS232\n\t2: RS485\n\t3: RS422\n");
}

void PrintFlowHelp(void) {
  printf("-f\tSet flow control to auto or RTS.\n\t0: Auto\n\t1: RTS\n");
}

void PrintHelp(void) {
  printf("-d\tSelect UART device to program (1 or 2).\n");
  PrintModeHelp();
  PrintFlowHelp();
  printf("-h\tDisplays this help menu.\n");
}

// An option's value is the argument after it, when there is one.
static bool HasValue(int argc, int cursor) { return cursor + 1 < argc; }

// Only the first character of the value counts, taken as a signed 8-bit
// value, so bytes from 0x80 upwards compare below '0'.
static int8_t ValueOf(const char* const* argv, int cursor) {
  return static_cast<int8_t>(argv[cursor + 1][0]);
}

OptionResult DeviceOption(int argc, const char* const* argv, int cursor) {
  int8_t value = HasValue(argc, cursor) ? ValueOf(argv, cursor) : int8_t{0};
  if (value == '1') {
    SelectDevice(1);
    printf("Selected device 1\n");
    return kValueConsumed;
  }
  if (value == '2') {
    SelectDevice(2);
    printf("Selected device 2\n");
    return kValueConsumed;
  }
  printf("-d takes a value of 1 or 2.\n");
  return kEndOfRun;
}

OptionResult ModeOption(int argc, const char* const* argv, int cursor) {
  if (!HasValue(argc, cursor)) {
    PrintModeHelp();
    return kEndOfRun;
  }
  int8_t value = ValueOf(argv, cursor);
  if (value < '0' || value >= '0' + kModeCount) {
    printf("Invalid value for mode.\n");
    return kValueKept;
  }
  int8_t mode = static_cast<int8_t>(value - '0');
  if (SetMode(mode) == 0) {
    printf("Failed to select mode: Device not selected.\n");
    return kValueKept;
  }
  printf("Selected %s mode\n", kModeNames[mode]);
  return kValueConsumed;
}

OptionResult FlowOption(int argc, const char* const* argv, int cursor) {
  if (!HasValue(argc, cursor)) {
    PrintFlowHelp();
    return kEndOfRun;
  }
  int8_t value = ValueOf(argv, cursor);
  if (value != '0' && value != '1') {
    printf("Invalid value for flow.\n");
    return kValueKept;
  }
  int8_t flow = static_cast<int8_t>(value - '0');
  if (SetFlow(flow) == 0) {
    printf("Failed to set flow: Device not selected.\n");
    return kValueKept;
  }
  if (flow == kFlowAuto) {
    printf("Set flow to Auto\n");
  } else {
    printf("Set flow to RTS\n");
  }
  return kValueConsumed;
}
