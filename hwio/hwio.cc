// Port-I/O library for x86 Linux hardware: the three entry points over the
// kernel's /dev/port.
//
// /dev/port reaches every one of the 65536 ports, which "write" may address;
// ioperm() stops at 0x3FF.  The kernel checks CAP_SYS_RAWIO and lockdown when
// the device is opened, so the right to touch ports lives in one descriptor
// instead of in the privilege level of the whole process, as iopl() would
// have it, and no inline assembly is needed.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

static int g_port_fd = -1;

// Opens /dev/port on first use; returns false when the process may not.
static bool Open(void) {
  if (g_port_fd < 0) g_port_fd = open("/dev/port", O_RDWR | O_CLOEXEC);
  return g_port_fd >= 0;
}

extern "C" int IsInpOutDriverOpen(void) { return Open() ? 1 : 0; }

// The hardware's registers are 8 bits wide: a read is zero-extended and a
// write sends the low byte.  Without access a read gives 0 and a write does
// nothing, like a port where no device answers.
extern "C" uint16_t Inp32(uint16_t port) {
  unsigned char value = 0;
  if (Open()) {
    while (pread(g_port_fd, &value, 1, port) < 0 && errno == EINTR) {
    }
  }
  return value;
}

extern "C" void Out32(uint16_t port, uint16_t value) {
  unsigned char byte = static_cast<unsigned char>(value & 0xFF);
  if (!Open()) return;
  while (pwrite(g_port_fd, &byte, 1, port) < 0 && errno == EINTR) {
  }
}

__attribute__((destructor)) static void Close(void) {
  if (g_port_fd >= 0) close(g_port_fd);
  g_port_fd = -1;
}
