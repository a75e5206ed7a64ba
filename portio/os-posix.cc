// What the binding needs of Linux: the dynamic linker, and a lock file.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "portio/os.h"

static const char kLibraryName[] = "libinpout32.so";

const char* LoaderLibraryName(void) { return kLibraryName; }

void* LoaderOpen(void) {
  // The plain name lets LD_LIBRARY_PATH, the tool's RUNPATH and the loader
  // cache decide which library is used, as with any shared library.
  return dlopen(kLibraryName, RTLD_NOW);
}

const char* LoaderError(void) {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(dlsym(library, name));
}

void LoaderClose(void* library) { dlclose(library); }

// The Linux libraries say themselves why their driver is closed.
void LoaderExplainClosedDriver(void) {}

// /run/lock is where Debian keeps lock files that any user may take, and
// it is emptied at boot.  Anybody can create or flock this file, which is
// why the wait is bounded; what the lock guards is the tool's own sequence
// of accesses, not a right to the ports, which the library's devices keep.
static const char kLockPath[] = "/run/lock/uartmode.lock";
static int g_lock_fd = -1;

// Opens the lock file, creating it when there is none, without following a
// link that somebody put at its name or blocking on a FIFO.  Whatever else
// is there is locked as it is: only root could have put a device there,
// and a FIFO or a directory that a user put there takes an flock as a
// regular file does, so refusing it would let that user turn the lock off
// for every run, where locking it keeps the runs apart all the same.
static int OpenLockFile(void) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(kLockPath, flags);
  if (fd < 0 && errno == ENOENT) {
    // The package has systemd-tmpfiles make the file at boot, open to
    // every user; this is for a machine where nothing did.  The first run
    // may be root's under umask 077, and a file of mode 0600 would leave
    // every later run of another user without the lock.
    fd = open(kLockPath, flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);
    } else if (errno == EEXIST) {
      fd = open(kLockPath, flags);
    }
  }
  return fd;
}

void OsLockRegisters(void) {
  int fd = OpenLockFile();
  if (fd < 0) {
    fprintf(stderr,
            "uartmode: %s: %s; going on without the lock that keeps "
            "concurrent runs apart\n",
            kLockPath, strerror(errno));
    return;
  }
  const long kStepNs = 2000000;
  const long steps =
      static_cast<long>(kLockWaitMilliseconds) * 1000000 / kStepNs;
  for (long step = 0;; ++step) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_lock_fd = fd;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || step >= steps) break;
    struct timespec pause = {0, kStepNs};
    nanosleep(&pause, nullptr);
  }
  if (errno == EWOULDBLOCK) {
    fprintf(stderr,
            "uartmode: %s is still held by another process after %u ms; "
            "going on without it\n",
            kLockPath, kLockWaitMilliseconds);
  } else {
    fprintf(stderr, "uartmode: %s: %s; going on without it\n", kLockPath,
            strerror(errno));
  }
  close(fd);
}

void OsUnlockRegisters(void) {
  if (g_lock_fd < 0) return;
  // Closing the last descriptor releases the lock.
  close(g_lock_fd);
  g_lock_fd = -1;
}
