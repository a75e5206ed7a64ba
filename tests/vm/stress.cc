// Load for the uartmode driver in the debug-kernel VM test: each mode
// repeats one kind of access for a number of seconds, so that several
// copies at once, and the shell's unloads, unbinds and suspends meanwhile,
// meet the driver in every state.
//
//   stress dev SECONDS          select UART 2 in 0x1E9, read 0x1EA 8 times
//   stress rs485 TTY SECONDS    TIOCSRS485 RS-485 on and off, TIOCGRS485
//   stress hold TTY SECONDS     RS-485 on once, then the tty held open
//
// A call may fail while its device goes away and comes back (the test
// unbinds ports and unloads the driver under it): a failed open is tried
// again, a failed call reopens the file.  At the end one line on standard
// output gives the calls that succeeded and those that failed, and the
// status is 0 only if at least one succeeded: a loop that never reached
// the driver proves nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/serial.h>

namespace {

const char kDevice[] = "/dev/uartmode";
const long kSelectPort = 0x1E9;
const long kModePort = 0x1EA;
const unsigned char kSelectUart2 = 0x20;
const int kReadsPerSelect = 8;

struct Counts {
  long good;
  long bad;
};

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + (static_cast<double>(t.tv_nsec) / 1e9);
}

int Reopen(int fd, const char* path, Counts* counts) {
  if (fd >= 0) close(fd);
  fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ++counts->bad;
    usleep(1000);
  }
  return fd;
}

void Device(double end, Counts* counts) {
  int fd = -1;
  while (Now() < end) {
    if (fd < 0) {
      fd = Reopen(fd, kDevice, counts);
      continue;
    }
    // Most of the time in the driver is then the reads' resync of the
    // serial core's view, which is what an unbind must not meet.
    unsigned char value = kSelectUart2;
    bool ok = pwrite(fd, &value, 1, kSelectPort) == 1;
    for (int i = 0; ok && i < kReadsPerSelect; ++i)
      ok = pread(fd, &value, 1, kModePort) == 1;
    if (!ok) {
      ++counts->bad;
      fd = Reopen(fd, kDevice, counts);
      continue;
    }
    ++counts->good;
  }
  if (fd >= 0) close(fd);
}

bool SetRs485(int fd, bool on) {
  struct serial_rs485 settings;
  memset(&settings, 0, sizeof settings);
  if (on) settings.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  return ioctl(fd, TIOCSRS485, &settings) == 0;
}

void Rs485(const char* tty, double end, Counts* counts) {
  int fd = -1;
  bool on = true;
  while (Now() < end) {
    if (fd < 0) {
      fd = Reopen(fd, tty, counts);
      continue;
    }
    struct serial_rs485 settings;
    if (!SetRs485(fd, on) || ioctl(fd, TIOCGRS485, &settings) != 0) {
      ++counts->bad;
      fd = Reopen(fd, tty, counts);
      continue;
    }
    on = !on;
    ++counts->good;
  }
  if (fd >= 0) close(fd);
}

void Hold(const char* tty, double end, Counts* counts) {
  int fd = -1;
  while (fd < 0 && Now() < end) fd = Reopen(fd, tty, counts);
  if (fd < 0) return;
  if (SetRs485(fd, true))
    ++counts->good;
  else
    ++counts->bad;
  while (Now() < end) usleep(100000);
  close(fd);
}

int Usage() {
  fprintf(stderr,
          "usage: stress dev SECONDS | stress rs485 TTY SECONDS |"
          " stress hold TTY SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) return Usage();
  const char* mode = argv[1];
  const bool dev = strcmp(mode, "dev") == 0;
  if (dev ? argc != 3 : argc != 4) return Usage();
  char* rest = nullptr;
  const long seconds = strtol(argv[argc - 1], &rest, 10);
  if (*rest != '\0' || seconds <= 0) return Usage();
  const double end = Now() + static_cast<double>(seconds);
  Counts counts = {0, 0};
  if (dev)
    Device(end, &counts);
  else if (strcmp(mode, "rs485") == 0)
    Rs485(argv[2], end, &counts);
  else if (strcmp(mode, "hold") == 0)
    Hold(argv[2], end, &counts);
  else
    return Usage();
  printf("stress %s: %ld good %ld failed\n", mode, counts.good, counts.bad);
  return counts.good > 0 ? 0 : 1;
}
