// Binding to the port-I/O library and the port accesses made through it.
#include "portio/portio.h"

#include "portio/loader.h"

static void* g_library;
static Out32Fn g_out32;
static Inp32Fn g_inp32;
static IsInpOutDriverOpenFn g_driver_open;

bool LoadPortIo(void) {
  void* library = LoaderOpen();
  if (library == nullptr) return false;

  LoaderProc out32 = LoaderSymbol(library, "Out32");
  LoaderProc inp32 = LoaderSymbol(library, "Inp32");
  LoaderProc driver_open = LoaderSymbol(library, "IsInpOutDriverOpen");

  // A library without all three entry points is no port-I/O library: binding
  // part of it would leave a null pointer for some later call to jump to.
  if (out32 == nullptr || inp32 == nullptr || driver_open == nullptr) {
    LoaderClose(library);
    return false;
  }
  g_library = library;
  g_out32 = reinterpret_cast<Out32Fn>(out32);
  g_inp32 = reinterpret_cast<Inp32Fn>(inp32);
  g_driver_open = reinterpret_cast<IsInpOutDriverOpenFn>(driver_open);
  return true;
}

void ReleasePortIo(void) {
  LoaderClose(g_library);
  g_library = nullptr;
  g_out32 = nullptr;
  g_inp32 = nullptr;
  g_driver_open = nullptr;
}

int IsInpOutDriverOpen(void) { return g_driver_open(); }

uint16_t Inp32(uint16_t port) { return g_inp32(port); }

void Out32(uint16_t port, uint16_t value) { g_out32(port, value); }
