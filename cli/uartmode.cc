// uartmode's run: the library binding around it, the command words "debug"
// and "write", and the option pass.
#include "cli/uartmode.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/decimal.h"
#include "cli/options.h"
#include "cli/ports.h"
#include "portio/os.h"
#include "portio/portio.h"
#include "uartcfg/uartcfg.h"

static void PrintInvalidCommand(void) {
  printf("Invalid command. Use \"-h\" for help.\n");
}

// The registers are read in address order, each line printed after its read.
static void DumpRegisters(void) {
  printf("1E9 0x%02X\tDevice and Function\n",
         static_cast<unsigned>(ReadDeviceFunction()));
  printf("1EA 0x%02X\tAddress, Mode, Flow\n",
         static_cast<unsigned>(PortRead(kAddressModeFlowPort)));
  printf("1EB 0x%02X\tAddress cont'd\n\n",
         static_cast<unsigned>(PortRead(kAddressContPort)));
}

// Writes any value to any port: a raw write, not read back.  Only numbers
// that are exactly a port and a 16-bit value are taken, since anything that
// a looser conversion made of them would write somewhere else.  The port is
// echoed as typed.  Returns false when it refused.
static bool WritePort(int argc, const char* const* argv) {
  const char* wrong = nullptr;
  uint16_t port = 0;
  uint16_t value = 0;
  if (argc < 4) {
    wrong = "a port and a value are needed";
  } else if (!ParseDecimal16(argv[2], &port)) {
    wrong = "the port is wrong";
  } else if (!ParseDecimal16(argv[3], &value)) {
    wrong = "the value is wrong";
  }
  if (wrong != nullptr) {
    printf("write takes a port and a value.\n");
    ReasonFollows();
    fprintf(stderr,
            "uartmode: write: %s: each must be a decimal number from 0 to "
            "65535, of digits only; nothing was written\n",
            wrong);
    return false;
  }
  PortWrite(port, value);
  printf("data written to %s\n\n\n", argv[2]);
  return true;
}

// Walks the options from left to right.  Each one takes effect on the
// hardware at once; a refusal that ends the pass leaves earlier effects in
// place.  Returns false when anything was refused.
static bool OptionPass(int argc, const char* const* argv) {
  bool all_done = true;
  int cursor = 1;
  while (cursor < argc) {
    const char* option = argv[cursor];
    if (option[0] != '-') {
      PrintInvalidCommand();
      return false;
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
        return all_done;
      default:
        PrintInvalidCommand();
        return false;
    }
    if (result != kValueConsumed) all_done = false;
    if (result == kEndOfRun) return false;
    cursor += result == kValueConsumed ? 2 : 1;
  }
  return all_done;
}

// A refusal exits with 0 like success, which a boot script cannot tell
// apart; with UARTMODE_STRICT=1, as the boot unit sets it, it exits with 1.
static bool Strict(void) {
  const char* strict = getenv("UARTMODE_STRICT");
  return strict != nullptr && strcmp(strict, "1") == 0;
}

int UartmodeMain(int argc, const char* const* argv) {
  g_program_name = "uartmode";
  if (argc <= 1) {
    printf("Use \"-h\" for help.\n");
    return -2;
  }
  if (!OpenPorts()) return -1;

  OsLockRegisters();
  bool done = true;
  if (strcmp(argv[1], "debug") == 0) {
    DumpRegisters();
  } else if (strcmp(argv[1], "write") == 0) {
    done = WritePort(argc, argv);
  } else {
    done = OptionPass(argc, argv);
  }
  OsUnlockRegisters();
  ClosePorts();
  if (!done && Strict()) {
    ReasonFollows();
    fprintf(stderr,
            "%s: part of the command line was refused; exit status 1, as "
            "UARTMODE_STRICT=1 asks\n",
            g_program_name);
    return 1;
  }
  return 0;
}
