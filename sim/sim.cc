// Simulated port-I/O library: every I/O port as a 16-bit register kept in a
// state file, so that what one run writes the next run reads.
//
// UARTMODE_SIM_STATE  names the state file.  Without it the file is
//                     %LOCALAPPDATA%\uartmode-sim.ports where that variable
//                     is set (Windows), else $HOME/.uartmode-sim.
// UARTMODE_SIM_TRACE  names a file to which every port access is appended as
//                     "in 0x01E9 0x0010" or "out 0x01E9 0x0020".
// UARTMODE_SIM_DRIVER set to "closed" makes the driver report itself closed.
//
// A missing state file holds the power-on values: every port reads 0, so no
// UART is selected.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const long kStateSize = 65536L * 2;

// Fills path with the state file's name; returns false when there is none.
static bool StatePath(char* path, size_t size) {
  const char* state = getenv("UARTMODE_SIM_STATE");
  const char* local = getenv("LOCALAPPDATA");
  const char* home = getenv("HOME");
  int n;
  if (state != nullptr && state[0] != '\0') {
    n = snprintf(path, size, "%s", state);
  } else if (local != nullptr && local[0] != '\0') {
    n = snprintf(path, size, "%s\\uartmode-sim.ports", local);
  } else if (home != nullptr && home[0] != '\0') {
    n = snprintf(path, size, "%s/.uartmode-sim", home);
  } else {
    return false;
  }
  return n > 0 && static_cast<size_t>(n) < size;
}

// Opens the state file for reading and writing, creating it at its full
// size with the power-on values when it does not exist yet.
static FILE* OpenState(void) {
  char path[4096];
  if (!StatePath(path, sizeof path)) return nullptr;
  FILE* state = fopen(path, "r+b");
  if (state != nullptr) return state;
  state = fopen(path, "w+b");
  if (state == nullptr) return nullptr;
  static const unsigned char kZeros[4096] = {0};
  for (long done = 0; done < kStateSize; done += sizeof kZeros) {
    if (fwrite(kZeros, 1, sizeof kZeros, state) != sizeof kZeros) {
      fclose(state);
      return nullptr;
    }
  }
  return state;
}

static void Trace(const char* direction, uint16_t port, uint16_t value) {
  const char* name = getenv("UARTMODE_SIM_TRACE");
  if (name == nullptr || name[0] == '\0') return;
  FILE* trace = fopen(name, "ab");
  if (trace == nullptr) return;
  fprintf(trace, "%s 0x%04X 0x%04X\n", direction, static_cast<unsigned>(port),
          static_cast<unsigned>(value));
  fclose(trace);
}

// The state is opened afresh for every access, so no handle outlives a call
// and a run that ends at any point leaves a complete file behind.
extern "C" uint16_t INPOUT_CALL Inp32(uint16_t port) {
  uint16_t value = 0;
  FILE* state = OpenState();
  if (state != nullptr) {
    unsigned char bytes[2];
    if (fseek(state, 2L * port, SEEK_SET) == 0 &&
        fread(bytes, 1, 2, state) == 2) {
      value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
    fclose(state);
  }
  Trace("in", port, value);
  return value;
}

extern "C" void INPOUT_CALL Out32(uint16_t port, uint16_t value) {
  Trace("out", port, value);
  FILE* state = OpenState();
  if (state == nullptr) return;
  if (fseek(state, 2L * port, SEEK_SET) == 0) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                    static_cast<unsigned char>(value >> 8)};
    fwrite(bytes, 1, 2, state);
  }
  fclose(state);
}

extern "C" int INPOUT_CALL IsInpOutDriverOpen(void) {
  const char* driver = getenv("UARTMODE_SIM_DRIVER");
  if (driver != nullptr && strcmp(driver, "closed") == 0) return 0;
  // A simulator that cannot keep its registers is as good as no driver.
  FILE* state = OpenState();
  if (state == nullptr) {
    fprintf(stderr, "uartmode simulator: cannot open the state file\n");
    return 0;
  }
  fclose(state);
  return 1;
}
