// An in-process stand-in for the port-I/O library, for tests that drive the
// tool without loading anything: a register file, a log of every port access
// and counters for the library's load and release.
#ifndef UARTMODE_TESTS_FAKE_PORTIO_H_
#define UARTMODE_TESTS_FAKE_PORTIO_H_

#include <stddef.h>
#include <stdint.h>

struct FakeAccess {
  bool write;
  uint16_t port;
  uint16_t value;
};

constexpr size_t kFakeLogSize = 4096;

struct FakePortIo {
  uint16_t ports[65536];
  bool load_fails;
  bool lacks_out32, lacks_inp32, lacks_driver_check;
  bool driver_closed;
  // The library carries the simulator's marker; the simulator's own path
  // loads it (opened_by_path counts those loads) unless simulator_missing.
  bool simulator, simulator_missing;
  int opened_by_path;
  // releases counts every LoaderClose, whatever pointer it was given, so
  // that a release of a library that never loaded is seen.
  int loads, releases, driver_checks;
  // Accesses made while the library was not loaded; there must be none.
  int unbound_calls;
  // The run lock: how often it was taken and given back, accesses made
  // while it was not held, and closed-driver explanations asked for.
  // lock_misuses counts a lock taken twice, given back unheld, or still
  // held when the library is released.
  int locks, unlocks, unlocked_calls, closed_driver_explanations;
  int lock_misuses;
  FakeAccess log[kFakeLogSize];
  size_t log_size;  // may exceed kFakeLogSize; only the first entries are kept
};

extern FakePortIo g_fake;

// Puts the fake back to power-on: all ports 0, driver open, nothing logged.
void ResetFake(void);

#endif  // UARTMODE_TESTS_FAKE_PORTIO_H_
