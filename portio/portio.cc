// The tool's binding to the port-I/O library: loading it, resolving its
// entry points, and the port accesses made through them.
#include "portio/portio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inpout/inpout32.h"
#include "portio/os.h"

const char* g_program_name = "uartmode";

static void* g_library;
static Out32Fn g_out32;
static Inp32Fn g_inp32;
static IsInpOutDriverOpenFn g_driver_open;

enum SimulatorSwitch : uint8_t { kHardware, kSimulator, kUnknownSwitch };

static SimulatorSwitch ReadSimulatorSwitch(void) {
  const char* value = getenv("UARTMODE_SIM");
  if (value == nullptr || value[0] == '\0' || strcmp(value, "0") == 0) {
    return kHardware;
  }
  return strcmp(value, "1") == 0 ? kSimulator : kUnknownSwitch;
}

// The simulator, by its full path alone: a path that is wrong can only fail,
// never fall through to another library.
static void* OpenSimulator(void) {
  char path[4096];
  const char* why = "";
  if (!LoaderSimulatorPath(path, sizeof path, &why)) {
    fprintf(stderr,
            "%s: UARTMODE_SIM=1, but the simulator cannot be found: %s\n",
            g_program_name, why);
    return nullptr;
  }
  if (!LoaderPathExists(path)) {
    fprintf(stderr,
            "%s: UARTMODE_SIM=1, but the simulator is not installed: there "
            "is no %s\n",
            g_program_name, path);
    return nullptr;
  }
  void* library = LoaderOpenPath(path);
  if (library == nullptr) {
    fprintf(stderr, "%s: cannot load the simulator %s: %s\n", g_program_name,
            path, LoaderError());
  }
  return library;
}

// The library, if it is what the switch asks for; null, with the reason on
// standard error, otherwise.
static void* OpenAsAsked(void) {
  SimulatorSwitch choice = ReadSimulatorSwitch();
  if (choice == kUnknownSwitch) {
    fprintf(stderr,
            "%s: UARTMODE_SIM must be 1 for the simulator, or unset, empty "
            "or 0 for the port-I/O library; nothing was loaded\n",
            g_program_name);
    return nullptr;
  }
  void* library = nullptr;
  if (choice == kSimulator) {
    library = OpenSimulator();
  } else {
    library = LoaderOpen();
    if (library == nullptr) {
      fprintf(stderr, "%s: cannot load %s: %s\n", g_program_name,
              LoaderLibraryName(), LoaderError());
    }
  }
  if (library == nullptr) return nullptr;
  bool simulator = LoaderSymbol(library, INPOUT_SIMULATOR_MARKER) != nullptr;
  if (simulator && choice == kHardware) {
    fprintf(stderr,
            "%s: %s is the simulator, not the port-I/O library: set "
            "UARTMODE_SIM=1 to run against it\n",
            g_program_name, LoaderPathOf(library));
  } else if (!simulator && choice == kSimulator) {
    fprintf(stderr,
            "%s: UARTMODE_SIM=1, but %s is not the simulator: it was not "
            "used\n",
            g_program_name, LoaderPathOf(library));
  } else {
    return library;
  }
  LoaderClose(library);
  return nullptr;
}

bool LoadPortIo(void) {
  void* library = OpenAsAsked();
  if (library == nullptr) return false;

  const char* const names[] = {"Out32", "Inp32", "IsInpOutDriverOpen"};
  const size_t count = sizeof names / sizeof names[0];
  LoaderProc procs[count];
  for (size_t i = 0; i < count; ++i) procs[i] = LoaderSymbol(library, names[i]);

  // A library without all three entry points is no port-I/O library: binding
  // part of it would leave a null pointer for some later call to jump to.
  for (size_t i = 0; i < count; ++i) {
    if (procs[i] == nullptr) {
      fprintf(stderr, "%s: %s has no entry point %s\n", g_program_name,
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
