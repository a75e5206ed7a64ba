// Simulated port-I/O library: every I/O port as a register kept in a state
// file, so that what one run writes the next run reads.  As on the board,
// where the ports are 8 bits wide, a register keeps only the low byte of
// what is written, and a read returns that byte.
//
// UARTMODE_SIM_STATE  names the state file.  Without it the file is
//                     uartmode-sim.ports in the user's state directory:
//                     $XDG_STATE_HOME or ~/.local/state on Linux,
//                     %LOCALAPPDATA% on Windows.
// UARTMODE_SIM_TRACE  names a file to which every port access is appended as
//                     "in 0x01E9 0x0010" or "out 0x01E9 0x0020".
// UARTMODE_SIM_DRIVER set to "closed" makes the driver report itself closed.
//
// The tool loads this library only when UARTMODE_SIM=1 asks for it, by the
// full path where the tool's install puts it, and it knows it by the marker
// entry point UartmodeSimulator, which no port-I/O library for the hardware
// has.
//
// As on the board, 0x1EA and 0x1EB are banked: they hold one value for each
// value of the low byte of 0x1E9 (device and function), so that each UART
// keeps its own mode and flow.  Every other port is a plain register.
//
// The state file is the simulator's own: tests set registers through
// Out32, as the tool's "write" does, and read them through Inp32.  It holds
// the 65536 ports, port n at offset 2n, then the 256 banks, bank b at offset
// 131072 + 4b holding 0x1EA and then 0x1EB; all values are little-endian
// 16-bit slots, of which only the low byte is kept and read.
// The plain slots of 0x1EA and 0x1EB are not used.  A missing file holds
// the power-on values: every port reads 0, so no UART is selected.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inpout/inpout32.h"
#include "inpout/sim/state_path.h"

static const uint16_t kSelectPort = 0x1E9;
static const uint16_t kFirstBanked = 0x1EA;
static const uint16_t kLastBanked = 0x1EB;
static const long kPortsSize = 65536L * 2;
static const long kBankSize = 2L * 2;
static const long kStateSize = kPortsSize + (256 * kBankSize);

// Fills path with the state file's name; returns false, with the reason in
// why, when there is none.
static bool StatePath(char* path, size_t size, const char** why) {
  const char* state = getenv("UARTMODE_SIM_STATE");
  if (state == nullptr || state[0] == '\0') {
    return DefaultStatePath(path, size, why);
  }
  int n = snprintf(path, size, "%s", state);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    *why = "UARTMODE_SIM_STATE is too long";
    return false;
  }
  return true;
}

static bool ReadValue(FILE* state, long offset, uint16_t* value) {
  unsigned char bytes[2];
  if (fseek(state, offset, SEEK_SET) != 0 || fread(bytes, 1, 2, state) != 2) {
    return false;
  }
  // Only the low byte is a register's; a file written by an older
  // simulator may hold more, which no port on the board could.
  *value = bytes[0];
  return true;
}

// Keeps the low byte of value: the high byte never reaches a port.
static bool WriteValue(FILE* state, long offset, uint16_t value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF), 0};
  return fseek(state, offset, SEEK_SET) == 0 && fwrite(bytes, 1, 2, state) == 2;
}

// Gives a new, empty file the power-on values.  A file of another size is
// left as it is, and the ports it lacks read 0.
static bool CompleteState(FILE* state) {
  if (fseek(state, 0, SEEK_END) != 0) return false;
  long size = ftell(state);
  if (size != 0) return size > 0;
  static const unsigned char kZeros[4096] = {0};
  for (long done = 0; done < kStateSize; done += sizeof kZeros) {
    size_t left = static_cast<size_t>(kStateSize - done);
    size_t part = left < sizeof kZeros ? left : sizeof kZeros;
    if (fwrite(kZeros, 1, part, state) != part) return false;
  }
  return fflush(state) == 0;
}

// Opens the state file for reading and writing, creating it when needed.
// On failure, says why in reason.
static FILE* OpenState(char* reason, size_t size) {
  char path[4096];
  const char* why = "";
  if (!StatePath(path, sizeof path, &why)) {
    snprintf(reason, size, "no state file: %s", why);
    return nullptr;
  }
  FILE* state = fopen(path, "r+b");
  if (state == nullptr && errno == ENOENT) state = fopen(path, "w+b");
  if (state == nullptr) {
    snprintf(reason, size, "cannot open the state file %s: %s", path,
             strerror(errno));
    return nullptr;
  }
  if (!CompleteState(state)) {
    snprintf(reason, size, "cannot write the state file %s: %s", path,
             strerror(errno));
    fclose(state);
    return nullptr;
  }
  return state;
}

static FILE* OpenState(void) {
  char reason[16];
  return OpenState(reason, sizeof reason);
}

// Where a port's value is kept: banked ports by the low byte of 0x1E9.
static long Offset(FILE* state, uint16_t port) {
  if (port < kFirstBanked || port > kLastBanked) return 2L * port;
  uint16_t select = 0;
  ReadValue(state, 2L * kSelectPort, &select);
  return kPortsSize + (kBankSize * (select & 0xFF)) +
         (2L * (port - kFirstBanked));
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
    if (!ReadValue(state, Offset(state, port), &value)) value = 0;
    fclose(state);
  }
  Trace("in", port, value);
  return value;
}

extern "C" void INPOUT_CALL Out32(uint16_t port, uint16_t value) {
  Trace("out", port, value);
  FILE* state = OpenState();
  if (state == nullptr) return;
  WriteValue(state, Offset(state, port), value);
  fclose(state);
}

extern "C" int INPOUT_CALL UartmodeSimulator(void) { return 1; }

extern "C" int INPOUT_CALL IsInpOutDriverOpen(void) {
  const char* driver = getenv("UARTMODE_SIM_DRIVER");
  if (driver != nullptr && strcmp(driver, "closed") == 0) {
    fprintf(stderr, "uartmode: simulator: UARTMODE_SIM_DRIVER=closed\n");
    return 0;
  }
  // A simulator that cannot keep its registers is as good as no driver.
  char reason[4200];
  FILE* state = OpenState(reason, sizeof reason);
  if (state == nullptr) {
    fprintf(stderr, "uartmode: simulator: %s\n", reason);
    return 0;
  }
  fclose(state);
  return 1;
}
