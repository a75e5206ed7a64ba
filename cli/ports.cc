// The frame that uartmode and uartmode-status share around their accesses.
#include "cli/ports.h"

#include <stdio.h>

#include "portio/os.h"
#include "portio/portio.h"
#include "uartcfg/uartcfg.h"

void ReasonFollows(void) { fflush(stdout); }

bool OpenPorts(void) {
  if (!LoadPortIo()) {
    printf("Unable to load InpOut32 DLL!\n");
    return false;
  }
  // Without its driver the library can do nothing, so this is a failure of
  // the run like a missing library, not a refusal of one request.
  if (PortDriverOpen() == 0) {
    printf("Unable to open InpOut32 Driver!\n");
    LoaderExplainClosedDriver();
    ReleasePortIo();
    return false;
  }
  ForgetFloatingReads();
  return true;
}

void ClosePorts(void) {
  if (DeviceFunctionSeenFloating()) {
    ReasonFollows();
    fprintf(stderr,
            "%s: 0x1E9 read 0xFF, as a port where no device answers does: "
            "this machine may have no UART configuration registers there\n",
            g_program_name);
  }
  ReleasePortIo();
}
