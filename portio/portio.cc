// The tool's binding to the port-I/O library: loading it, resolving its
// entry points, and the port accesses made through them.
#include "portio/portio.h"

#include <stdio.h>

#include "inpout/inpout32.h"
#include "portio/os.h"

static void* g_library;
static Out32Fn g_out32;
static Inp32Fn g_inp32;
static IsInpOutDriverOpenFn g_driver_open;

bool LoadPortIo(void) {
  void* library = LoaderOpen();
  if (library == nullptr) {
    fprintf(stderr, "uartmode: cannot load %s: %s\n", LoaderLibraryName(),
            LoaderError());
    return false;
  }

  const char* const names[] = {"Out32", "Inp32", "IsInpOutDriverOpen"};
  const size_t count = sizeof names / sizeof names[0];
  LoaderProc procs[count];
  for (size_t i = 0; i < count; ++i) procs[i] = LoaderSymbol(library, names[i]);

  // A library without all three entry points is no port-I/O library: binding
  // part of it would leave a null pointer for some later call to jump to.
  for (size_t i = 0; i < count; ++i) {
    if (procs[i] == nullptr) {
      fprintf(stderr, "uartmode: %s has no entry point %s\n",
              LoaderLibraryName(), names[i]);
      LoaderClose(library);
      return false;
    }
  }
  g_library = library;
  g_out32 = reinterpret_cast<Out32Fn>(procs[0]);
  g_inp32 = reinterpret_cast<Inp32Fn>(procs[1]);
  g_driver_open = reinterpret_cast<IsInpOutDriverOpenFn>(procs[2]);
  return true;
}

void ReleasePortIo(void) {
  LoaderClose(g_library);
  g_library = nullptr;
  g_out32 = nullptr;
  g_inp32 = nullptr;
  g_driver_open = nullptr;
}

int PortDriverOpen(void) { return g_driver_open(); }

uint16_t PortRead(uint16_t port) { return g_inp32(port); }

void PortWrite(uint16_t port, uint16_t value) { g_out32(port, value); }
