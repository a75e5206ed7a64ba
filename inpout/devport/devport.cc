// Port-I/O library for x86 Linux hardware: the three entry points over two
// devices where the file offset is the port address.  The register block
// 0x1E9-0x1EB goes through /dev/uartmode, the device of the uartmode kernel
// module, when it can be opened; every other port, and the block when it
// cannot, goes through the kernel's /dev/port.
//
// /dev/uartmode reaches the three registers only, so the right to use it can
// go to a group and it keeps working under kernel lockdown, which refuses
// /dev/port even to root.  Both suit a tool that runs once and exits: the
// kernel checks the right once, at open, and the right then lives in one
// descriptor rather than in the I/O privilege of the whole process; nothing
// needs undoing at exit; and no inline assembly is needed.
//
// Every refusal is said on standard error, on one line, in the terms of what
// the user can do about it.  IsInpOutDriverOpen says nothing when it
// succeeds.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "inpout/inpout32.h"

struct Device {
  const char* path;
  int fd;
  int error;  // why the last open failed; 0 before any attempt
};

static Device g_block = {"/dev/uartmode", -1, 0};
static Device g_port = {"/dev/port", -1, 0};

static const uint16_t kBlockFirst = 0x1E9;
static const uint16_t kBlockLast = 0x1EB;
static const char kGroup[] = "uartmode";
// What reaches the register block where /dev/port cannot.
static const char kModuleCure[] =
    "; install uartmode-dkms or load the uartmode module";

static bool TryOpen(Device* device) {
  if (device->fd >= 0) return true;
  device->fd = open(device->path, O_RDWR | O_CLOEXEC);
  device->error = device->fd < 0 ? errno : 0;
  return device->fd >= 0;
}

// An access opens a device once; only the driver check tries again.
static bool OpenOnce(Device* device) {
  return device->fd >= 0 || (device->error == 0 && TryOpen(device));
}

static bool Missing(int error) {
  return error == ENOENT || error == ENXIO || error == ENODEV;
}

// Copies the active lockdown mode into mode and returns 1, 0 when lockdown
// is off, -1 when securityfs cannot tell.  The file lists the modes with
// the active one in brackets: "none [integrity] confidentiality".
static int LockdownMode(char* mode, size_t size) {
  char modes[128] = {0};
  int fd = open("/sys/kernel/security/lockdown", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, modes, sizeof modes - 1);
  close(fd);
  const char* open_bracket = n > 0 ? strchr(modes, '[') : nullptr;
  const char* close_bracket =
      open_bracket != nullptr ? strchr(open_bracket, ']') : nullptr;
  if (close_bracket == nullptr) return -1;
  size_t length = static_cast<size_t>(close_bracket - open_bracket - 1);
  if (length == 4 && strncmp(open_bracket + 1, "none", 4) == 0) return 0;
  if (length >= size) length = size - 1;
  memcpy(mode, open_bracket + 1, length);
  mode[length] = '\0';
  return 1;
}

static bool HasRawIo(void) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective &
          CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

// A capability held in a user namespace of a container does not count for
// /dev/port, which the kernel checks against the initial namespace, whose
// map of user ids is the identity over all of them.
static bool InInitialUserNamespace(void) {
  char map[64] = {0};
  int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ssize_t n = read(fd, map, sizeof map - 1);
  close(fd);
  if (n <= 0) return true;
  char* cursor = map;
  unsigned long fields[3];
  for (unsigned long& field : fields) {
    char* end = cursor;
    field = strtoul(cursor, &end, 10);
    if (end == cursor) return false;
    cursor = end;
  }
  return fields[0] == 0 && fields[1] == 0 && fields[2] == 4294967295UL;
}

// The kernel opens /dev/port only with CAP_SYS_RAWIO and outside lockdown,
// and refuses both with EPERM; with the capability, the refusal is
// lockdown's, which is how lockdown shows where securityfs is not mounted.
// Returns true when the cause is lockdown, with the mode when known.
static bool LockedDown(int error, char* mode, size_t size) {
  mode[0] = '\0';
  int known = LockdownMode(mode, size);
  if (known >= 0) return known == 1;
  return error == EPERM && HasRawIo() && InInitialUserNamespace();
}

// One line on why /dev/port could not be opened.  what names the access
// that did not happen, or is empty; for the register block, cure says what
// reaches it all the same under lockdown.
static void ExplainPort(const char* what, bool cure) {
  const int error = g_port.error;
  char mode[32];
  char hint[160] = "";
  if ((error == EACCES || error == EPERM) &&
      LockedDown(error, mode, sizeof mode)) {
    snprintf(hint, sizeof hint,
             " (kernel lockdown%s%s%s refuses it even to root%s)",
             mode[0] != '\0' ? " in " : "", mode,
             mode[0] != '\0' ? " mode" : "", cure ? kModuleCure : "");
  } else if (error == EACCES) {
    // The file is root's, mode 0600: a capability does not open it.
    snprintf(hint, sizeof hint, " (run as root)");
  } else if (error == EPERM && HasRawIo() && InInitialUserNamespace()) {
    snprintf(hint, sizeof hint, " (refused in spite of CAP_SYS_RAWIO)");
  } else if (error == EPERM) {
    snprintf(hint, sizeof hint, " (CAP_SYS_RAWIO is needed)");
  } else if (Missing(error)) {
    snprintf(hint, sizeof hint,
             " (this kernel or container provides no /dev/port%s)",
             cure ? kModuleCure : "");
  }
  fprintf(stderr, "uartmode: %s%s: %s%s\n", what, g_port.path, strerror(error),
          hint);
}

// True when the running kernel's modules.dep lists the uartmode module
// (compressed or not): the driver is installed for this kernel.  The file
// is read in pieces, and only the first field of each line, the module's
// path, is looked at.
static bool ModuleInstalled(const char* release) {
  char path[320];
  snprintf(path, sizeof path, "/lib/modules/%s/modules.dep", release);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static const char kName[] = "uartmode.ko";
  char name[32];  // the path's last component, cut to fit
  size_t length = 0;
  bool in_path = true;  // before the line's ':'
  bool found = false;
  char chunk[4096];
  ssize_t n;
  while (!found && (n = read(fd, chunk, sizeof chunk)) > 0) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        in_path = true;
        length = 0;
      } else if (!in_path) {
      } else if (c == ':') {
        // "uartmode.ko", or with the suffix of a compressed module.
        const size_t base = sizeof kName - 1;
        found = length >= base && memcmp(name, kName, base) == 0 &&
                (length == base || name[base] == '.');
        in_path = false;
      } else if (c == '/') {
        length = 0;
      } else if (length < sizeof name - 1) {
        name[length++] = c;
      }
    }
  }
  close(fd);
  return found;
}

// When /dev/uartmode is missing because the driver, installed for this
// kernel, is not loaded, says so on one line with what loads it, and
// returns true.  Under Secure Boot the usual cause is a signing key that
// was never enrolled, which modprobe tells only as a key rejection, so the
// line says what that means.  what names the access that did not happen,
// or is empty.
static bool ExplainUnloaded(const char* what) {
  if (!Missing(g_block.error)) return false;
  struct stat loaded;
  if (stat("/sys/module/uartmode", &loaded) == 0) return false;
  struct utsname kernel;
  if (uname(&kernel) != 0 || !ModuleInstalled(kernel.release)) return false;
  fprintf(stderr,
          "uartmode: %s%s: %s (the uartmode module is installed for kernel "
          "%s but not loaded: run modprobe uartmode; if it says \"Key was "
          "rejected by service\", enroll its Secure Boot signing key once: "
          "mokutil --import /var/lib/dkms/mok.pub, reboot, press a key at the "
          "blue screen within 10 seconds, then choose Enroll MOK)\n",
          what, g_block.path, strerror(g_block.error), kernel.release);
  return true;
}

// Says why neither device reaches the register block.  The module's device,
// when it is there, is the one meant for the block, so its refusal is the
// one worth fixing; otherwise the reason is /dev/port's.
static void ExplainBlock(void) {
  const int error = g_block.error;
  if (!Missing(error)) {
    if (error == EACCES) {
      fprintf(stderr,
              "uartmode: %s: %s (run as root or as a member of group %s)\n",
              g_block.path, strerror(error), kGroup);
    } else {
      fprintf(stderr, "uartmode: %s: %s\n", g_block.path, strerror(error));
    }
    return;
  }
  if (!ExplainUnloaded("")) ExplainPort("", true);
}

static bool InBlock(uint16_t port) {
  return port >= kBlockFirst && port <= kBlockLast;
}

// The descriptor that reaches port, or -1 after saying why none does; verb
// names the access for the message.
static int Route(uint16_t port, const char* verb) {
  if (InBlock(port) && OpenOnce(&g_block)) return g_block.fd;
  if (OpenOnce(&g_port)) return g_port.fd;
  char what[48];
  snprintf(what, sizeof what, "nothing %s port %u: ", verb,
           static_cast<unsigned>(port));
  if (InBlock(port) && !Missing(g_block.error)) {
    fprintf(stderr, "uartmode: %s%s: %s\n", what, g_block.path,
            strerror(g_block.error));
  } else if (!InBlock(port) || !ExplainUnloaded(what)) {
    ExplainPort(what, InBlock(port));
  }
  return -1;
}

extern "C" int INPOUT_CALL IsInpOutDriverOpen(void) {
  if (TryOpen(&g_block) || TryOpen(&g_port)) return 1;
  ExplainBlock();
  return 0;
}

// Moves one byte from port into byte, or with out from byte to port,
// through the device that reaches it; false, after a line on standard
// error, when nothing was moved.
static bool Transfer(uint16_t port, unsigned char* byte, bool out) {
  const char* verb = out ? "written to" : "read from";
  int fd = Route(port, verb);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = out ? pwrite(fd, byte, 1, port) : pread(fd, byte, 1, port);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return true;
  const int error = n < 0 ? errno : 0;
  // The module leaves the group the line modes alone; it refuses the rest.
  const char* why = out && fd == g_block.fd && error == EPERM
                        ? " (members of group uartmode may select a device "
                          "and set a UART's mode and flow; any other write "
                          "needs root without kernel lockdown)"
                        : "";
  fprintf(stderr, "uartmode: nothing %s port %u: %s: %s%s\n", verb,
          static_cast<unsigned>(port),
          fd == g_block.fd ? g_block.path : g_port.path,
          n < 0 ? strerror(error) : "end of file", why);
  return false;
}

// The hardware's registers are 8 bits wide: a read is zero-extended and a
// write sends the low byte.  An access that no device reaches reads 0 and
// writes nothing, after a line on standard error; 0 is not what a port
// without a device reads (0xFF), so such a read is told apart by the line.
extern "C" uint16_t INPOUT_CALL Inp32(uint16_t port) {
  unsigned char value = 0;
  return Transfer(port, &value, false) ? value : 0;
}

extern "C" void INPOUT_CALL Out32(uint16_t port, uint16_t value) {
  unsigned char byte = static_cast<unsigned char>(value & 0xFF);
  Transfer(port, &byte, true);
}

__attribute__((destructor)) static void Close(void) {
  if (g_block.fd >= 0) close(g_block.fd);
  if (g_port.fd >= 0) close(g_port.fd);
  g_block.fd = -1;
  g_port.fd = -1;
}
