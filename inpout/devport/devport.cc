// Port-I/O library for x86 Linux hardware: the three entry points over the
// kernel's /dev/port, where the file offset is the port address.
//
// /dev/port suits a tool that runs once and exits: the kernel checks the
// right to reach ports (CAP_SYS_RAWIO, and kernel lockdown) once, when the
// device is opened, and the right then lives in one descriptor rather than
// in the I/O privilege of the whole process; nothing needs undoing at exit;
// and no inline assembly is needed.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "inpout/inpout32.h"

static const char kDevice[] = "/dev/port";

static int g_port_fd = -1;

// Opens /dev/port on first use; returns false when the process may not.
static bool Open(void) {
  if (g_port_fd < 0) g_port_fd = open(kDevice, O_RDWR | O_CLOEXEC);
  return g_port_fd >= 0;
}

// True when the kernel's lockdown is in force, in which case it refuses
// /dev/port even to root.  The file lists the modes with the active one in
// brackets: "[none] integrity confidentiality".
static bool LockedDown(void) {
  char modes[128] = {0};
  int fd = open("/sys/kernel/security/lockdown", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, modes, sizeof modes - 1);
  close(fd);
  return n > 0 && strstr(modes, "[none]") == nullptr &&
         strchr(modes, '[') != nullptr;
}

// Says on standard error why /dev/port could not be opened, with what to do
// about the cases that happen in practice.
static void ExplainRefusal(int error) {
  const char* hint = "";
  if ((error == EACCES || error == EPERM) && LockedDown()) {
    hint =
        " (kernel lockdown is active: it refuses I/O port access even to "
        "root)";
  } else if (error == EACCES || error == EPERM) {
    hint = " (run as root or with CAP_SYS_RAWIO)";
  } else if (error == ENOENT || error == ENXIO || error == ENODEV) {
    hint = " (this kernel or container provides no /dev/port)";
  }
  fprintf(stderr, "uartmode: %s: %s%s\n", kDevice, strerror(error), hint);
}

extern "C" int INPOUT_CALL IsInpOutDriverOpen(void) {
  if (Open()) return 1;
  ExplainRefusal(errno);
  return 0;
}

// The hardware's registers are 8 bits wide: a read is zero-extended and a
// write sends the low byte.  Without access a read gives 0 and a write does
// nothing, like a port where no device answers.
extern "C" uint16_t INPOUT_CALL Inp32(uint16_t port) {
  unsigned char value = 0;
  if (Open()) {
    while (pread(g_port_fd, &value, 1, port) < 0 && errno == EINTR) {
    }
  }
  return value;
}

extern "C" void INPOUT_CALL Out32(uint16_t port, uint16_t value) {
  unsigned char byte = static_cast<unsigned char>(value & 0xFF);
  if (!Open()) return;
  while (pwrite(g_port_fd, &byte, 1, port) < 0 && errno == EINTR) {
  }
}

__attribute__((destructor)) static void Close(void) {
  if (g_port_fd >= 0) close(g_port_fd);
  g_port_fd = -1;
}
