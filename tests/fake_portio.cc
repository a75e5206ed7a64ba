// An in-process stand-in for the port-I/O library, put behind the loader so
// that the binding, and everything above it, is the tool's real code.
#include "tests/fake_portio.h"

#include <stdio.h>
#include <string.h>

#include "inpout/inpout32.h"
#include "portio/os.h"

FakePortIo g_fake;

static bool g_loaded;
static bool g_locked;

void ResetFake(void) {
  memset(&g_fake, 0, sizeof g_fake);
  g_loaded = false;
  g_locked = false;
}

static void Log(bool write, uint16_t port, uint16_t value) {
  if (!g_loaded) ++g_fake.unbound_calls;
  if (!g_locked) ++g_fake.unlocked_calls;
  if (g_fake.log_size < kFakeLogSize) {
    g_fake.log[g_fake.log_size] = FakeAccess{write, port, value};
  }
  ++g_fake.log_size;
}

static uint16_t INPOUT_CALL FakeInp32(uint16_t port) {
  Log(false, port, g_fake.ports[port]);
  return g_fake.ports[port];
}

static void INPOUT_CALL FakeOut32(uint16_t port, uint16_t value) {
  Log(true, port, value);
  g_fake.ports[port] = value;
}

static int INPOUT_CALL FakeIsInpOutDriverOpen(void) {
  ++g_fake.driver_checks;
  return g_fake.driver_closed ? 0 : 1;
}

void* LoaderOpen(void) {
  if (g_fake.load_fails) return nullptr;
  ++g_fake.loads;
  g_loaded = true;
  return &g_fake;
}

bool LoaderSimulatorPath(char* path, size_t size, const char** why) {
  (void)why;
  snprintf(path, size, "%s", "fake-simulator");
  return true;
}

bool LoaderPathExists(const char* path) {
  return strcmp(path, "fake-simulator") == 0 && !g_fake.simulator_missing;
}

void* LoaderOpenPath(const char* path) {
  if (strcmp(path, "fake-simulator") != 0 || g_fake.simulator_missing) {
    return nullptr;
  }
  ++g_fake.opened_by_path;
  ++g_fake.loads;
  g_loaded = true;
  return &g_fake;
}

// cppcheck-suppress [constParameter, constParameterPointer]
const char* LoaderPathOf(void* library) {
  return library == &g_fake ? "fake-path" : "unknown";
}

static int INPOUT_CALL FakeSimulatorMarker(void) { return 1; }

// The entry points in the library's own types, so that the compiler holds
// the fake to the same interface as every real library.
static const Out32Fn kOut32 = FakeOut32;
static const Inp32Fn kInp32 = FakeInp32;
static const IsInpOutDriverOpenFn kDriverOpen = FakeIsInpOutDriverOpen;
static const UartmodeSimulatorFn kMarker = FakeSimulatorMarker;

const char* LoaderLibraryName(void) { return "fake-inpout"; }

const char* LoaderError(void) { return "the fake library was told to fail"; }

// The loader's interface passes the library as a plain pointer, as dlsym
// and GetProcAddress take it (cppcheck 2.10 calls this constParameter,
// 2.17 constParameterPointer).
// cppcheck-suppress [constParameter, constParameterPointer]
LoaderProc LoaderSymbol(void* library, const char* name) {
  if (library != &g_fake) return nullptr;
  if (strcmp(name, "Out32") == 0 && !g_fake.lacks_out32) {
    return reinterpret_cast<LoaderProc>(kOut32);
  }
  if (strcmp(name, "Inp32") == 0 && !g_fake.lacks_inp32) {
    return reinterpret_cast<LoaderProc>(kInp32);
  }
  if (strcmp(name, "IsInpOutDriverOpen") == 0 && !g_fake.lacks_driver_check) {
    return reinterpret_cast<LoaderProc>(kDriverOpen);
  }
  if (strcmp(name, INPOUT_SIMULATOR_MARKER) == 0 && g_fake.simulator) {
    return reinterpret_cast<LoaderProc>(kMarker);
  }
  return nullptr;
}

// cppcheck-suppress [constParameter, constParameterPointer]
void LoaderClose(void* library) {
  ++g_fake.releases;
  if (g_locked) ++g_fake.lock_misuses;
  if (library == &g_fake) g_loaded = false;
}

void LoaderExplainClosedDriver(void) { ++g_fake.closed_driver_explanations; }

void OsLockRegisters(void) {
  if (g_locked) ++g_fake.lock_misuses;
  ++g_fake.locks;
  g_locked = true;
}

void OsUnlockRegisters(void) {
  if (!g_locked) ++g_fake.lock_misuses;
  ++g_fake.unlocks;
  g_locked = false;
}
