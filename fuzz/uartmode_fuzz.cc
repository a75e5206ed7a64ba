// libFuzzer target: the whole tool in-process, on any argument vector,
// against the fake port-I/O library.  After each run it checks that the
// output is made of the tool's own messages only, and that the port accesses
// are exactly those that the printed messages account for: a refusal reads
// 0x1E9 and writes nothing, every change reads a register and writes the
// same one with the right value, and only "write" writes outside 0x1E9 and
// 0x1EA, exactly once.
//
// Standard error must hold one line prefixed "uartmode: " when the library
// could not be bound, and nothing otherwise.
//
// Input: two bytes each of 0x1E9 and 0x1EA as the fake's power-on values,
// one byte of library faults, then the arguments, separated by NUL bytes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/uartmode.h"
#include "tests/fake_portio.h"

namespace {

constexpr size_t kMaxArgs = 400;

int g_output_fd = -1;
int g_error_fd = -1;
FILE* g_report;  // the fuzzer's own standard error

[[noreturn]] void Fail(const char* what, const std::string& output) {
  fprintf(g_report, "fuzz check failed: %s\noutput so far: ", what);
  for (char c : output) {
    unsigned char u = static_cast<unsigned char>(c);
    fprintf(g_report, u >= 32 && u < 127 ? "%c" : "\\x%02x", u);
  }
  fprintf(g_report, "\n");
  fflush(g_report);
  abort();
}

// Empties a memory file before a run.
void Rewind(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
}

// What a run wrote into a memory file.
std::string Contents(int fd) {
  off_t length = lseek(fd, 0, SEEK_CUR);
  std::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && pread(fd, &text[0], text.size(), 0) != length) abort();
  return text;
}

// Walks the output and the access log side by side.
struct Oracle {
  const std::string& out;
  size_t at = 0;
  size_t access = 0;

  bool Take(const std::string& message) {
    if (out.compare(at, message.size(), message) != 0) return false;
    at += message.size();
    return true;
  }

  const FakeAccess& Next(bool write, uint16_t port) {
    if (access >= g_fake.log_size || access >= kFakeLogSize) {
      Fail("a message without its port access", out);
    }
    const FakeAccess& a = g_fake.log[access++];
    if (a.write != write || a.port != port) {
      Fail("a port access out of order", out);
    }
    return a;
  }

  // The two accesses of a change: a read, then a write of the same register.
  void Change(uint16_t port, uint16_t expected_from_read(uint16_t),
              const char* what) {
    uint16_t read = Next(false, port).value;
    if (Next(true, port).value != expected_from_read(read)) Fail(what, out);
  }
};

uint16_t Device1(uint16_t v) {
  return static_cast<uint16_t>((v & 0xFF0F) | 0x10);
}
uint16_t Device2(uint16_t v) {
  return static_cast<uint16_t>((v & 0xFF0F) | 0x20);
}
uint16_t Addressed(uint16_t v) { return static_cast<uint16_t>(v & 0xFFF0); }
uint16_t Mode0(uint16_t v) { return static_cast<uint16_t>(v & 0xFFFC); }
uint16_t Mode1(uint16_t v) { return static_cast<uint16_t>((v & 0xFFFC) | 1); }
uint16_t Mode2(uint16_t v) { return static_cast<uint16_t>((v & 0xFFFC) | 2); }
uint16_t Mode3(uint16_t v) { return static_cast<uint16_t>((v & 0xFFFC) | 3); }
uint16_t FlowAuto(uint16_t v) { return static_cast<uint16_t>(v & 0xFFFB); }
uint16_t FlowRts(uint16_t v) { return static_cast<uint16_t>(v | 0x0004); }

// The low 16 bits of the number, clamped to 32 bits, computed another way
// than the tool does: strtoll already clamps at 64 bits.
uint16_t ReferenceConversion(const char* text) {
  long long n = strtoll(text, nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<uint16_t>(n);
}

bool Selected(uint16_t v) { return v >> 4 == 1 || v >> 4 == 2; }

void Check(const std::string& out, int status, int argc,
           const char* const* argv) {
  static const char* const kFixed[] = {
      "-d\tSelect UART device to program (1 or 2).\n",
      "-m\tSelect mode\n\t0: Loopback\n\t1: RS232\n\t2: RS485\n\t3: RS422\n",
      "-f\tSet flow control to auto or RTS.\n\t0: Auto\n\t1: RTS\n",
      "-h\tDisplays this help menu.\n",
      "-d takes a value of 1 or 2.\n",
      "Invalid value for mode.\n",
      "Invalid value for flow.\n",
      "Invalid command. Use \"-h\" for help.\n",
      "write takes a port and a value.\n",
  };
  static uint16_t (*const kModes[])(uint16_t) = {Mode0, Mode1, Mode2, Mode3};
  static const char* const kModeNames[] = {"loopback", "RS232", "RS485",
                                           "RS422"};

  if (g_fake.unbound_calls != 0) Fail("a port access while unloaded", out);
  if (g_fake.releases != g_fake.loads) Fail("library not released once", out);

  Oracle o{out};
  if (o.Take("Use \"-h\" for help.\n")) {
    if (status != -2 || argc > 1 || g_fake.loads != 0) Fail("empty run", out);
  } else if (o.Take("Unable to load InpOut32 DLL!\n") ||
             o.Take("Unable to open InpOut32 Driver!\n")) {
    if (status != -1 || g_fake.log_size != 0 || o.at != out.size()) {
      Fail("failed load", out);
    }
  } else if (argc > 1 && strcmp(argv[1], "debug") == 0) {
    char line[64];
    const uint16_t ports[] = {0x1E9, 0x1EA, 0x1EB};
    const char* labels[] = {"\tDevice and Function\n",
                            "\tAddress, Mode, Flow\n", "\tAddress cont'd\n\n"};
    for (int i = 0; i < 3; ++i) {
      snprintf(line, sizeof line, "%03X 0x%02X%s", ports[i],
               static_cast<unsigned>(o.Next(false, ports[i]).value), labels[i]);
      if (!o.Take(line)) Fail("a dump line", out);
    }
  } else if (argc > 1 && strcmp(argv[1], "write") == 0) {
    if (argc >= 4) {
      if (!o.Take(std::string("data written to ") + argv[2] + "\n\n\n")) {
        Fail("the write message", out);
      }
      const FakeAccess& a = o.Next(true, ReferenceConversion(argv[2]));
      if (a.value != ReferenceConversion(argv[3]))
        Fail("the written value", out);
    }
  }
  // The option pass, message by message.
  while (o.at < out.size()) {
    bool known = false;
    for (const char* m : kFixed) known = known || o.Take(m);
    if (known) continue;
    if (o.Take("Selected device 1\n")) {
      o.Change(0x1E9, Device1, "device 1 select");
    } else if (o.Take("Selected device 2\n")) {
      o.Change(0x1E9, Device2, "device 2 select");
    } else if (o.Take("Failed to select mode: Device not selected.\n") ||
               o.Take("Failed to set flow: Device not selected.\n")) {
      if (Selected(o.Next(false, 0x1E9).value)) Fail("a wrong refusal", out);
    } else {
      bool done = false;
      for (int m = 0; m < 4 && !done; ++m) {
        if (o.Take(std::string("Selected ") + kModeNames[m] + " mode\n")) {
          o.Change(0x1E9, Addressed, "device addressing");
          o.Change(0x1EA, kModes[m], "mode change");
          done = true;
        }
      }
      if (!done && o.Take("Set flow to Auto\n")) {
        o.Change(0x1E9, Addressed, "device addressing");
        o.Change(0x1EA, FlowAuto, "flow change");
        done = true;
      }
      if (!done && o.Take("Set flow to RTS\n")) {
        o.Change(0x1E9, Addressed, "device addressing");
        o.Change(0x1EA, FlowRts, "flow change");
        done = true;
      }
      if (!done) Fail("output that is no message of the tool", out);
    }
  }
  if (o.access != g_fake.log_size) Fail("a port access without message", out);
  if (status != 0 && g_fake.log_size != 0) Fail("a failed run that acted", out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tool prints with printf; standard output and standard error go to
  // memory files that are read back after each run.
  g_report = fdopen(dup(STDERR_FILENO), "w");
  g_output_fd = memfd_create("uartmode-output", 0);
  g_error_fd = memfd_create("uartmode-error", 0);
  if (g_report == nullptr || g_output_fd < 0 || g_error_fd < 0 ||
      dup2(g_output_fd, STDOUT_FILENO) < 0 ||
      dup2(g_error_fd, STDERR_FILENO) < 0) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  ResetFake();
  g_fake.ports[0x1E9] = static_cast<uint16_t>(data[0] | data[1] << 8);
  g_fake.ports[0x1EA] = static_cast<uint16_t>(data[2] | data[3] << 8);
  uint8_t faults = data[4];
  g_fake.load_fails = faults == 1;
  g_fake.lacks_out32 = faults == 2;
  g_fake.lacks_inp32 = faults == 3;
  g_fake.lacks_driver_check = faults == 4;
  g_fake.driver_closed = faults == 5;

  // Each argument is its own allocation, so that reading past the end of
  // one is caught.
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 5; i < size && words.size() < kMaxArgs; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (words.size() < kMaxArgs && (size > 5 && data[size - 1] != 0)) {
    words.push_back(word);
  }
  std::vector<char*> argv;
  std::vector<std::vector<char>> storage;
  storage.emplace_back(
      std::vector<char>{'u', 'a', 'r', 't', 'm', 'o', 'd', 'e', '\0'});
  for (const std::string& w : words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  for (std::vector<char>& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size() - 1);

  fflush(stdout);
  fflush(stderr);
  Rewind(g_output_fd);
  Rewind(g_error_fd);
  int status = UartmodeMain(argc, argv.data());
  fflush(stdout);
  fflush(stderr);
  std::string out = Contents(g_output_fd);
  std::string err = Contents(g_error_fd);
  Check(out, status, argc, argv.data());

  // Only a library that cannot be bound has a reason to give: the fake's
  // driver says nothing of its own.
  bool unbound = faults >= 1 && faults <= 4 && argc > 1;
  if (unbound) {
    if (err.compare(0, 10, "uartmode: ") != 0 || err.back() != '\n' ||
        err.find('\n') != err.size() - 1) {
      Fail("no one-line reason on standard error", err);
    }
  } else if (!err.empty()) {
    Fail("standard error without a failure to bind", err);
  }
  return 0;
}
