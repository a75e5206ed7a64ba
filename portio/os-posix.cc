// What the binding needs of Linux: the dynamic linker, and a lock file.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "portio/os.h"
#include "portio/portio.h"

static const char kLibraryName[] = "libinpout32.so";

const char* LoaderLibraryName(void) { return kLibraryName; }

void* LoaderOpen(void) {
  // The plain name lets LD_LIBRARY_PATH, the tool's RUNPATH and the loader
  // cache decide which library is used, as with any shared library.
  return dlopen(kLibraryName, RTLD_NOW);
}

bool LoaderPathExists(const char* path) {
  return access(path, F_OK) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

void* LoaderOpenPath(const char* path) { return dlopen(path, RTLD_NOW); }

const char* LoaderPathOf(void* library) {
  struct link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr || map->l_name[0] == '\0') {
    return kLibraryName;
  }
  return map->l_name;
}

// Reads exactly size bytes at offset; false on a short read or an error.
static bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The tool's RUNPATH (or RPATH) as its file holds it, $ORIGIN unexpanded,
// into runpath.  It is read from the file that the process runs, not from
// memory, where the dynamic linker may or may not have relocated the
// dynamic section's addresses, depending on the architecture.
static bool ReadRunpath(int fd, char* runpath, size_t size, const char** why) {
  *why = "the tool's file is no ELF file of this machine";
  ElfW(Ehdr) header;
  if (!ReadAt(fd, &header, sizeof header, 0) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return false;
  }
  ElfW(Phdr) dynamic = {};
  ElfW(Phdr) loads[16];
  size_t load_count = 0;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
    if (!ReadAt(fd, &segment, sizeof segment, at)) return false;
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
    if (segment.p_type == PT_LOAD && load_count < 16) {
      loads[load_count++] = segment;
    }
  }
  ElfW(Addr) strtab = 0;
  size_t entry = SIZE_MAX;
  for (size_t i = 0; (i + 1) * sizeof(ElfW(Dyn)) <= dynamic.p_filesz; ++i) {
    ElfW(Dyn) item;
    off_t at = static_cast<off_t>(dynamic.p_offset + i * sizeof item);
    if (!ReadAt(fd, &item, sizeof item, at) || item.d_tag == DT_NULL) break;
    if (item.d_tag == DT_STRTAB) strtab = item.d_un.d_ptr;
    // DT_RUNPATH wins over DT_RPATH, as in the dynamic linker.
    if (item.d_tag == DT_RUNPATH ||
        (item.d_tag == DT_RPATH && entry == SIZE_MAX)) {
      entry = item.d_un.d_val;
    }
  }
  *why = "the tool has no RUNPATH, which names its library directory";
  if (entry == SIZE_MAX) return false;
  for (size_t i = 0; i < load_count; ++i) {
    const ElfW(Phdr)& load = loads[i];
    if (strtab < load.p_vaddr || strtab - load.p_vaddr >= load.p_filesz) {
      continue;
    }
    off_t at = static_cast<off_t>(load.p_offset + (strtab - load.p_vaddr) +
                                  entry);
    ssize_t got = pread(fd, runpath, size - 1, at);
    if (got <= 0) break;
    runpath[got] = '\0';
    *why = "the tool's RUNPATH is too long";
    return strlen(runpath) < size - 1;
  }
  *why = "the tool's RUNPATH cannot be read";
  return false;
}

bool LoaderSimulatorPath(char* path, size_t size, const char** why) {
  // The directory of the program that runs, as the dynamic linker takes
  // it for $ORIGIN.
  char origin[4096];
  ssize_t length = readlink("/proc/self/exe", origin, sizeof origin - 1);
  if (length <= 0) {
    *why = "/proc/self/exe cannot be read, so the tool's directory is unknown";
    return false;
  }
  origin[length] = '\0';
  char* slash = strrchr(origin, '/');
  if (slash == nullptr) {
    *why = "/proc/self/exe is no full path";
    return false;
  }
  *slash = '\0';
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "/proc/self/exe cannot be opened, so the tool's RUNPATH is unknown";
    return false;
  }
  char runpath[4096];
  bool found = ReadRunpath(fd, runpath, sizeof runpath, why);
  close(fd);
  if (!found) return false;
  // Its first directory, with $ORIGIN or ${ORIGIN} at its start expanded;
  // the install layout puts nothing else there.
  runpath[strcspn(runpath, ":")] = '\0';
  const char* rest = runpath;
  const char* base = "";
  if (strncmp(rest, "$ORIGIN", 7) == 0) {
    base = origin;
    rest += 7;
  } else if (strncmp(rest, "${ORIGIN}", 9) == 0) {
    base = origin;
    rest += 9;
  }
  // The kernel gives the program's directory without links, so each /..
  // after it is its parent: the path is named as it is, not as
  // /usr/sbin/../lib.
  while (base == origin && strncmp(rest, "/..", 3) == 0 &&
         (rest[3] == '/' || rest[3] == '\0')) {
    char* parent = strrchr(origin, '/');
    if (parent == nullptr || parent == origin) break;
    *parent = '\0';
    rest += 3;
  }
  int n = snprintf(path, size, "%s%s/sim/%s", base, rest, kLibraryName);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    *why = "the simulator's path is too long";
    return false;
  }
  return true;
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
            "%s: %s: %s; going on without the lock that keeps "
            "concurrent runs apart\n", g_program_name,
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
            "%s: %s is still held by another process after %u ms; "
            "going on without it\n", g_program_name,
            kLockPath, kLockWaitMilliseconds);
  } else {
    fprintf(stderr, "%s: %s: %s; going on without it\n", g_program_name, kLockPath,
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
