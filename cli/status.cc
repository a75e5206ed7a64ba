// uartmode-status: each UART's mode and flow control by name.  0x1EA shows
// the UART that 0x1E9 selects, so each UART is selected in turn and 0x1E9
// is then put back as it was found: the only register written is 0x1E9,
// and it ends as it began.  The accesses are made under the run lock, as
// the tool's are, so that no run of the tool comes between them.
#include "cli/status.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "cli/ports.h"
#include "portio/os.h"
#include "portio/portio.h"
#include "uartcfg/uartcfg.h"

static void PrintUsage(void) {
  printf(
      "Usage: uartmode-status [-h]\n"
      "Prints the mode and flow control of UART 1 and UART 2, one line "
      "each,\nwithout changing them: 0x1E9 is put back as it was found.\n");
}

// The mode and flow bits of each UART's 0x1EA, read at function 0.
static void ReadBoth(uint16_t* modes) {
  uint16_t found = ReadDeviceFunction();
  for (uint16_t device = 1; device <= 2; ++device) {
    PortWrite(kDeviceFunctionPort,
              static_cast<uint16_t>(device << kDeviceShift));
    modes[device - 1] = PortRead(kAddressModeFlowPort);
  }
  PortWrite(kDeviceFunctionPort, found);
}

int StatusMain(int argc, const char* const* argv) {
  g_program_name = "uartmode-status";
  if (argc == 2 && strcmp(argv[1], "-h") == 0) {
    PrintUsage();
    return 0;
  }
  if (argc > 1) {
    fprintf(stderr,
            "uartmode-status: takes no arguments; usage: uartmode-status "
            "[-h]\n");
    return 2;
  }
  if (!OpenPorts()) return -1;
  uint16_t modes[2];
  OsLockRegisters();
  ReadBoth(modes);
  OsUnlockRegisters();
  for (int uart = 0; uart < 2; ++uart) {
    printf("UART %d: %s, flow %s\n", uart + 1,
           kModeNames[modes[uart] & kModeMask],
           (modes[uart] & kFlowMask) != 0 ? "RTS" : "Auto");
  }
  ClosePorts();
  return 0;
}
