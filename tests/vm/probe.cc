// A small program for the virtual-machine check: it binds a port-I/O
// library by name, as the tool does, and makes round trips through it; or
// it reads or writes a port device directly, to see what the device itself
// refuses.
//
//   probe PORT [VALUE]
//   probe dev PATH OFFSET WIDTH [BYTE...]
//   probe rs485 TTY [FLAGS [BEFORE AFTER]]
//   probe rts TTY 0|1
//   probe hold TTY
//   probe steps PATH STEP...
//
// With a value it writes it with Out32 and then reads the port back with
// Inp32; without, it only reads.  It prints the value read as "0x%04X", or
// why it could not, and exits 0 on success.
//
// dev makes one pread of WIDTH bytes at OFFSET of PATH and prints them, or,
// given WIDTH bytes, one pwrite of them and prints how many went.  When the
// call fails it says the kernel's reason on standard error and exits 1.
//
// rs485 asks the tty for its RS-485 settings (TIOCGRS485) and prints their
// flags as "0x%04X"; given flags, it sets them first (TIOCSRS485), all
// other fields zero, as applications do.  Given delays as well, it sets
// them too and prints TIOCGRS485's flags and delays, "0x%04X %u %u".  rts
// lowers (0) or raises (1) the tty's RTS line (TIOCMBIC, TIOCMBIS).  hold
// opens the tty and keeps it open until killed, so that the port stays open
// across a suspend.  Both open it without making it the controlling tty and
// without waiting for carrier; a failed call says the kernel's reason and
// exits 1.
//
// steps opens PATH once and makes its steps on that one open file, in
// order: rOFFSET reads a byte at OFFSET and prints it ("%02X"), wOFFSET=BYTE
// writes one, and pause prints "paused", then waits for a line on standard
// input, so that another file's accesses can come in between.  A failed
// step says the kernel's reason and exits 1.  Numbers are hexadecimal.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/serial.h>

#include "inpout/inpout32.h"

static int Device(int argc, const char* const argv[]) {
  const char* path = argv[2];
  off_t offset = static_cast<off_t>(strtoul(argv[3], nullptr, 16));
  size_t width = strtoul(argv[4], nullptr, 16);
  unsigned char bytes[8] = {0};
  size_t given = static_cast<size_t>(argc - 5);
  // The bound on given is its own test, not one that follows from width's:
  // GCC 14 does not carry that through to the writes below.
  if (width < 1 || width > sizeof bytes || given > sizeof bytes ||
      (given != 0 && given != width)) {
    fprintf(stderr, "usage: probe dev PATH OFFSET WIDTH [BYTE...]\n");
    return 2;
  }
  for (size_t i = 0; i < given; ++i) {
    bytes[i] = static_cast<unsigned char>(strtoul(argv[5 + i], nullptr, 16));
  }
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "probe: open %s: %s\n", path, strerror(errno));
    return 1;
  }
  ssize_t n = given != 0 ? pwrite(fd, bytes, width, offset)
                         : pread(fd, bytes, width, offset);
  int error = errno;
  close(fd);
  if (n < 0) {
    fprintf(stderr, "probe: %s %s: %s\n", given != 0 ? "pwrite" : "pread", path,
            strerror(error));
    return 1;
  }
  if (given != 0) {
    printf("wrote %zd\n", n);
  } else {
    for (ssize_t i = 0; i < n; ++i) printf("%s%02X", i ? " " : "", bytes[i]);
    printf("\n");
  }
  return 0;
}

static int Steps(int argc, const char* const argv[]) {
  const char* path = argv[2];
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "probe: open %s: %s\n", path, strerror(errno));
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const char* step = argv[i];
    if (strcmp(step, "pause") == 0) {
      printf("paused\n");
      fflush(stdout);
      char line[16];
      if (fgets(line, sizeof line, stdin) == nullptr) {
        fprintf(stderr, "probe: pause: no line on standard input\n");
        close(fd);
        return 1;
      }
      continue;
    }
    char* end = nullptr;
    off_t offset = static_cast<off_t>(strtoul(step + 1, &end, 16));
    unsigned char byte = 0;
    bool write = step[0] == 'w' && *end == '=';
    if (write) byte = static_cast<unsigned char>(strtoul(end + 1, &end, 16));
    if ((step[0] != 'r' && !write) || end == step + 1 || *end != '\0') {
      fprintf(stderr, "probe: steps: not a step: %s\n", step);
      close(fd);
      return 2;
    }
    ssize_t n =
        write ? pwrite(fd, &byte, 1, offset) : pread(fd, &byte, 1, offset);
    if (n != 1) {
      fprintf(stderr, "probe: %s %s: %s\n", step, path,
              n < 0 ? strerror(errno) : "short");
      close(fd);
      return 1;
    }
    if (!write) printf("%02X\n", byte);
  }
  close(fd);
  return 0;
}

static int Tty(int argc, const char* const argv[]) {
  const char* path = argv[2];
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "probe: open %s: %s\n", path, strerror(errno));
    return 1;
  }
  if (strcmp(argv[1], "hold") == 0) {
    for (;;) pause();
  }
  if (strcmp(argv[1], "rts") == 0) {
    int rts = TIOCM_RTS;
    bool raise = strcmp(argv[3], "1") == 0;
    if (ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &rts) != 0) {
      fprintf(stderr, "probe: %s %s: %s\n", raise ? "TIOCMBIS" : "TIOCMBIC",
              path, strerror(errno));
      close(fd);
      return 1;
    }
    close(fd);
    return 0;
  }
  serial_rs485 settings;
  memset(&settings, 0, sizeof settings);
  if (argc >= 4) {
    settings.flags = static_cast<__u32>(strtoul(argv[3], nullptr, 16));
    if (argc == 6) {
      settings.delay_rts_before_send =
          static_cast<__u32>(strtoul(argv[4], nullptr, 16));
      settings.delay_rts_after_send =
          static_cast<__u32>(strtoul(argv[5], nullptr, 16));
    }
    if (ioctl(fd, TIOCSRS485, &settings) != 0) {
      fprintf(stderr, "probe: TIOCSRS485 %s: %s\n", path, strerror(errno));
      close(fd);
      return 1;
    }
  }
  if (ioctl(fd, TIOCGRS485, &settings) != 0) {
    fprintf(stderr, "probe: TIOCGRS485 %s: %s\n", path, strerror(errno));
    close(fd);
    return 1;
  }
  close(fd);
  if (argc == 6) {
    printf("0x%04X %u %u\n", static_cast<unsigned>(settings.flags),
           static_cast<unsigned>(settings.delay_rts_before_send),
           static_cast<unsigned>(settings.delay_rts_after_send));
  } else {
    printf("0x%04X\n", static_cast<unsigned>(settings.flags));
  }
  return 0;
}

int main(int argc, char* argv[]) {
  if (argc >= 5 && strcmp(argv[1], "dev") == 0) return Device(argc, argv);
  if ((argc == 3 || argc == 4 || argc == 6) && strcmp(argv[1], "rs485") == 0) {
    return Tty(argc, argv);
  }
  if (argc == 4 && strcmp(argv[1], "rts") == 0) return Tty(argc, argv);
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return Tty(argc, argv);
  if (argc >= 4 && strcmp(argv[1], "steps") == 0) return Steps(argc, argv);
  if (argc != 2 && argc != 3) {
    fprintf(stderr,
            "usage: probe PORT [VALUE] | probe dev PATH OFFSET WIDTH "
            "[BYTE...] | probe rs485 TTY [FLAGS [BEFORE AFTER]] | "
            "probe rts TTY 0|1 | probe hold TTY | probe steps PATH STEP...\n");
    return 2;
  }
  void* library = dlopen("libinpout32.so", RTLD_NOW);
  if (library == nullptr) {
    fprintf(stderr, "probe: %s\n", dlerror());
    return 1;
  }
  Out32Fn out32 = reinterpret_cast<Out32Fn>(dlsym(library, "Out32"));
  Inp32Fn inp32 = reinterpret_cast<Inp32Fn>(dlsym(library, "Inp32"));
  IsInpOutDriverOpenFn driver_open = reinterpret_cast<IsInpOutDriverOpenFn>(
      dlsym(library, "IsInpOutDriverOpen"));
  if (out32 == nullptr || inp32 == nullptr || driver_open == nullptr) {
    fprintf(stderr, "probe: the library lacks an entry point\n");
    return 1;
  }
  if (driver_open() == 0) {
    fprintf(stderr, "probe: the driver is not open\n");
    return 1;
  }
  uint16_t port = static_cast<uint16_t>(strtoul(argv[1], nullptr, 16));
  if (argc == 3) {
    out32(port, static_cast<uint16_t>(strtoul(argv[2], nullptr, 16)));
  }
  printf("0x%04X\n", static_cast<unsigned>(inp32(port)));
  dlclose(library);
  return 0;
}
