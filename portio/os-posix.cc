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
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0 || (errno != ENOENT && errno != ENOTDIR);
}

void* LoaderOpenPath(const char* path) { return dlopen(path, RTLD_NOW); }

const char* LoaderPathOf(void* library) {
  struct link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, static_cast<void*>(&map)) != 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    return kLibraryName;
  }
  return map->l_name;
}

// The simulator's path is made without the C library's string functions:
// each function that the tool imports costs the dynamic linker about 500
// instructions at every start, run with or without the simulator.

// Whether text begins with prefix; where it goes on after it, or null.
static const char* After(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return nullptr;
  }
  return text;
}

// Appends the NUL-terminated text, or as much of it as ends at a colon
// when stop_at_colon; false when path has no room left for it.
static bool Append(char* path, size_t size, size_t* length, const char* text,
                   bool stop_at_colon) {
  for (; *text != '\0' && (!stop_at_colon || *text != ':'); ++text) {
    if (*length + 1 >= size) return false;
    path[(*length)++] = *text;
  }
  path[*length] = '\0';
  return true;
}

// The program headers of the ELF file fd, at most 32; their number, or 0
// when it is no ELF file of this machine.
static size_t ReadSegments(int fd, ElfW(Phdr) * segments) {
  ElfW(Ehdr) header;
  if (pread(fd, &header, sizeof header, 0) != sizeof header ||
      header.e_ident[EI_MAG0] != ELFMAG0 ||
      header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 ||
      header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > 32) {
    return 0;
  }
  size_t count = header.e_phnum;
  ssize_t wanted = static_cast<ssize_t>(count * sizeof(ElfW(Phdr)));
  if (pread(fd, segments, static_cast<size_t>(wanted),
            static_cast<off_t>(header.e_phoff)) != wanted) {
    return 0;
  }
  return count;
}

// From the dynamic section, the string table's address and the offset in
// it of DT_RUNPATH, or of DT_RPATH when there is none (as the dynamic
// linker takes them); false when neither is there.
static bool FindRunpath(int fd, const ElfW(Phdr) & dynamic, ElfW(Addr) * strtab,
                        size_t* entry) {
  ElfW(Dyn) items[64];
  size_t bytes = dynamic.p_filesz < sizeof items
                     ? static_cast<size_t>(dynamic.p_filesz)
                     : sizeof items;
  ssize_t got = pread(fd, items, bytes, static_cast<off_t>(dynamic.p_offset));
  size_t n = got > 0 ? static_cast<size_t>(got) / sizeof items[0] : 0;
  bool runpath = false;
  *entry = SIZE_MAX;
  for (size_t i = 0; i < n && items[i].d_tag != DT_NULL; ++i) {
    if (items[i].d_tag == DT_STRTAB) *strtab = items[i].d_un.d_ptr;
    if (items[i].d_tag == DT_RUNPATH ||
        (items[i].d_tag == DT_RPATH && !runpath)) {
      runpath = items[i].d_tag == DT_RUNPATH;
      *entry = items[i].d_un.d_val;
    }
  }
  return *entry != SIZE_MAX;
}

// The tool's RUNPATH (or RPATH) as its file holds it, $ORIGIN unexpanded,
// into runpath.  It is read from the file that the process runs, not from
// memory, where the dynamic linker may or may not have relocated the
// dynamic section's addresses, depending on the architecture.
static bool ReadRunpath(int fd, char* runpath, size_t size, const char** why) {
  ElfW(Phdr) segments[32];
  size_t count = ReadSegments(fd, segments);
  *why = "the tool's file is no ELF file of this machine";
  if (count == 0) return false;
  ElfW(Addr) strtab = 0;
  size_t entry = SIZE_MAX;
  bool found = false;
  for (size_t k = 0; k < count && !found; ++k) {
    if (segments[k].p_type == PT_DYNAMIC) {
      found = FindRunpath(fd, segments[k], &strtab, &entry);
    }
  }
  *why = "the tool has no RUNPATH, which names its library directory";
  if (!found) return false;
  *why = "the tool's RUNPATH cannot be read";
  for (size_t k = 0; k < count; ++k) {
    const ElfW(Phdr)& load = segments[k];
    if (load.p_type != PT_LOAD || strtab < load.p_vaddr ||
        strtab - load.p_vaddr >= load.p_filesz) {
      continue;
    }
    off_t at =
        static_cast<off_t>(load.p_offset + (strtab - load.p_vaddr) + entry);
    ssize_t got = pread(fd, runpath, size - 1, at);
    if (got <= 0) return false;
    runpath[got] = '\0';
    for (ssize_t i = 0; i < got; ++i) {
      if (runpath[i] == '\0') return true;
    }
    *why = "the tool's RUNPATH is too long";
    return false;
  }
  return false;
}

bool LoaderSimulatorPath(char* path, size_t size, const char** why) {
  // The directory of the program that runs, as the dynamic linker takes
  // it for $ORIGIN; the kernel gives it without links.
  ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length <= 0 || static_cast<size_t>(length) >= size - 1) {
    *why = "/proc/self/exe cannot be read, so the tool's directory is unknown";
    return false;
  }
  size_t origin = static_cast<size_t>(length);
  while (origin > 0 && path[origin - 1] != '/') --origin;
  if (origin == 0) {
    *why = "/proc/self/exe is no full path";
    return false;
  }
  path[--origin] = '\0';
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
  const char* rest = After(runpath, "$ORIGIN");
  if (rest == nullptr) rest = After(runpath, "${ORIGIN}");
  if (rest == nullptr) {
    origin = 0;
    rest = runpath;
  }
  // Each /.. after the directory is its parent: the path is named as it
  // is, not as /usr/sbin/../lib.
  for (const char* up = After(rest, "/..");
       origin > 0 && up != nullptr && (*up == '/' || *up == '\0' || *up == ':');
       up = After(rest, "/..")) {
    do {
      --origin;
    } while (origin > 0 && path[origin] != '/');
    rest = up;
  }
  path[origin] = '\0';
  if (!Append(path, size, &origin, rest, true) ||
      !Append(path, size, &origin, "/sim/", false) ||
      !Append(path, size, &origin, kLibraryName, false)) {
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
            "concurrent runs apart\n",
            g_program_name, kLockPath, strerror(errno));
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
            "going on without it\n",
            g_program_name, kLockPath, kLockWaitMilliseconds);
  } else {
    fprintf(stderr, "%s: %s: %s; going on without it\n", g_program_name,
            kLockPath, strerror(errno));
  }
  close(fd);
}

void OsUnlockRegisters(void) {
  if (g_lock_fd < 0) return;
  // Closing the last descriptor releases the lock.
  close(g_lock_fd);
  g_lock_fd = -1;
}
