// uartmode's run: the library binding around it, the command words "debug"
// and "write", and the option pass.
#include "cli/uartmode.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "cli/decimal.h"
#include "cli/options.h"
#include "portio/portio.h"
#include "uartcfg/uartcfg.h"

static void PrintInvalidCommand(void) {
  printf("Invalid command. Use \"-h\" for help.\n");
}

// The registers are read in address order, each line printed after its read.
static void DumpRegisters(void) {
  printf("1E9 0x%02X\tDevice and Function\n",
         static_cast<unsigned>(PortRead(kDeviceFunctionPort)));
  printf("1EA 0x%02X\tAddress, Mode, Flow\n",
         static_cast<unsigned>(PortRead(kAddressModeFlowPort)));
  printf("1EB 0x%02X\tAddress cont'd\n\n",
         static_cast<unsigned>(PortRead(kAddressContPort)));
}

// Writes any value to any port: a raw write, neither range-checked nor read
// back.  The port is echoed as typed, not as converted.
static void WritePort(int argc, const char* const* argv) {
  if (argc < 4) {
    printf("write takes a port and a value.\n");
    return;
  }
  uint16_t port = static_cast<uint16_t>(DecimalToInt32(argv[2]));
  uint16_t value = static_cast<uint16_t>(DecimalToInt32(argv[3]));
  PortWrite(port, value);
  printf("data written to %s\n\n\n", argv[2]);
}

// Walks the options from left to right.  Each one takes effect on the
// hardware at once; a refusal that ends the pass leaves earlier effects in
// place.  The cursor is as wide as the argument count, so that every
// argument of any command line is reached.
static void OptionPass(int argc, const char* const* argv) {
  int cursor = 1;
  while (cursor < argc) {
    const char* option = argv[cursor];
    if (option[0] != '-') {
      PrintInvalidCommand();
      return;
    }
    OptionResult result;
    switch (option[1]) {
      case 'd':
        result = DeviceOption(argc, argv, cursor);
        break;
      case 'm':
        result = ModeOption(argc, argv, cursor);
        break;
      case 'f':
        result = FlowOption(argc, argv, cursor);
        break;
      case 'h':
        PrintHelp();
        return;
      default:
        PrintInvalidCommand();
        return;
    }
    if (result == kEndOfRun) return;
    cursor += result == kValueConsumed ? 2 : 1;
  }
}

int UartmodeMain(int argc, const char* const* argv) {
  if (argc <= 1) {
    printf("Use \"-h\" for help.\n");
    return -2;
  }
  if (!LoadPortIo()) {
    printf("Unable to load InpOut32 DLL!\n");
    return -1;
  }
  // Without its driver the library can do nothing, so this is a failure of
  // the run like a missing library, not a refusal of one request.
  if (PortDriverOpen() == 0) {
    printf("Unable to open InpOut32 Driver!\n");
    ReleasePortIo();
    return -1;
  }

  if (strcmp(argv[1], "debug") == 0) {
    DumpRegisters();
  } else if (strcmp(argv[1], "write") == 0) {
    WritePort(argc, argv);
  } else {
    OptionPass(argc, argv);
  }
  ReleasePortIo();
  return 0;
}
