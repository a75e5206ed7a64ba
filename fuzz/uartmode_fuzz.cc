// libFuzzer target: the whole tool in-process, on any argument vector,
// against the fake port-I/O library.  Beside the tool runs a model of it,
// written apart from it from the rules of the command line: it walks the
// same argument vector over its own copy of the registers and says what the
// run must print on standard output and on standard error, which port
// accesses it must make, with which values and in which order, and with
// which exit status it must end.  Any difference fails, as does a port
// access made without the run lock held, a lock taken or given back out of
// turn, or a library not released exactly once.
//
// Input: two bytes each of 0x1E9 and 0x1EA as the fake's power-on values;
// one byte whose low five bits choose a library fault and whose bits 5-6
// set UARTMODE_STRICT (unset, "1", "" or "11"); then the arguments,
// separated by NUL bytes.
//
// The tool's standard streams are captured by pointing the stdio streams
// stdout and stderr at memory during the run, not by taking descriptors 1
// and 2: libFuzzer and the sanitizers write their reports to descriptor 2,
// and a failure must show them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/uartmode.h"
#include "tests/fake_portio.h"

namespace {

constexpr size_t kMaxArgs = 400;

FILE* g_report;  // the fuzzer's own standard error
bool g_describe_only;

struct Input {
  uint16_t device_function, mode_flow;
  int fault;   // 1 no library, 2-4 an entry point missing, 5 driver closed,
               // anything else none
  int strict;  // 0 unset, 1 "1", 2 "", 3 "11"
  std::vector<std::string> words;
};

const char* const kStrictForms[] = {nullptr, "1", "", "11"};

bool Decode(const uint8_t* data, size_t size, Input* in) {
  if (size < 5) return false;
  in->device_function = static_cast<uint16_t>(data[0] | data[1] << 8);
  in->mode_flow = static_cast<uint16_t>(data[2] | data[3] << 8);
  in->fault = data[4] & 0x1F;
  in->strict = (data[4] >> 5) & 3;
  std::string word;
  for (size_t i = 5; i < size && in->words.size() < kMaxArgs; ++i) {
    if (data[i] == 0) {
      in->words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (in->words.size() < kMaxArgs && size > 5 && data[size - 1] != 0) {
    in->words.push_back(word);
  }
  return true;
}

void PrintEscaped(const std::string& text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      fprintf(g_report, "\\n");
    } else if (c == '\t') {
      fprintf(g_report, "\\t");
    } else if (c == '"' || c == '\\') {
      fprintf(g_report, "\\%c", c);
    } else {
      fprintf(g_report, u >= 32 && u < 127 ? "%c" : "\\x%02x", u);
    }
  }
}

// The input as a reader wants it: registers, fault, environment, argv.
void Describe(const Input& in) {
  fprintf(g_report, "input: 1E9=%04X 1EA=%04X fault=%d UARTMODE_STRICT=",
          in.device_function, in.mode_flow, in.fault);
  if (kStrictForms[in.strict] == nullptr) {
    fprintf(g_report, "unset");
  } else {
    fprintf(g_report, "\"%s\"", kStrictForms[in.strict]);
  }
  fprintf(g_report, " argv: uartmode");
  for (const std::string& w : in.words) {
    fprintf(g_report, " \"");
    PrintEscaped(w);
    fprintf(g_report, "\"");
  }
  fprintf(g_report, "\n");
  fflush(g_report);
}

// What a run does that can be seen from outside the tool.
struct Run {
  std::string out, err;
  int status = 0;
  std::vector<FakeAccess> log;
  int loads = 0, releases = 0, driver_checks = 0, locks = 0;
  int explanations = 0;
};

// The model of the tool.  It knows the three registers only: the option
// pass reaches no other port, and a raw write ends the run.
class Model {
 public:
  explicit Model(const Input& in) : in_(in) {
    regs_[0] = in.device_function;
    regs_[1] = in.mode_flow;
    regs_[2] = 0;
  }

  Run Expect() {
    int argc = 1 + static_cast<int>(in_.words.size());
    if (argc <= 1) {
      run_.out = "Use \"-h\" for help.\n";
      run_.status = -2;
      return run_;
    }
    static const char* const kEntries[] = {"Out32", "Inp32",
                                           "IsInpOutDriverOpen"};
    if (in_.fault == 1) {
      run_.out = "Unable to load InpOut32 DLL!\n";
      run_.err =
          "uartmode: cannot load fake-inpout: the fake library was told to "
          "fail\n";
      run_.status = -1;
      return run_;
    }
    run_.loads = run_.releases = 1;
    if (in_.fault >= 2 && in_.fault <= 4) {
      run_.out = "Unable to load InpOut32 DLL!\n";
      run_.err = std::string("uartmode: fake-inpout has no entry point ") +
                 kEntries[in_.fault - 2] + "\n";
      run_.status = -1;
      return run_;
    }
    run_.driver_checks = 1;
    if (in_.fault == 5) {
      run_.out = "Unable to open InpOut32 Driver!\n";
      run_.explanations = 1;
      run_.status = -1;
      return run_;
    }
    run_.locks = 1;
    const std::string& first = in_.words[0];
    if (first == "debug") {
      Debug();
    } else if (first == "write") {
      RawWrite();
    } else {
      Options();
    }
    if (floating_) {
      run_.err +=
          "uartmode: 0x1E9 read 0xFF, as a port where no device answers "
          "does: this machine may have no UART configuration registers "
          "there\n";
    }
    if (refused_ && in_.strict == 1) {
      run_.err +=
          "uartmode: part of the command line was refused; exit status 1, "
          "as UARTMODE_STRICT=1 asks\n";
      run_.status = 1;
    }
    return run_;
  }

 private:
  uint16_t Read(uint16_t port) {
    uint16_t v = regs_[port - 0x1E9];
    run_.log.push_back(FakeAccess{false, port, v});
    if (port == 0x1E9 && (v == 0x00FF || v == 0xFFFF)) floating_ = true;
    return v;
  }

  void Write(uint16_t port, uint16_t v) {
    run_.log.push_back(FakeAccess{true, port, v});
    if (port >= 0x1E9 && port <= 0x1EB) regs_[port - 0x1E9] = v;
  }

  void Debug() {
    char line[64];
    snprintf(line, sizeof line, "1E9 0x%02X\tDevice and Function\n",
             static_cast<unsigned>(Read(0x1E9)));
    run_.out += line;
    snprintf(line, sizeof line, "1EA 0x%02X\tAddress, Mode, Flow\n",
             static_cast<unsigned>(Read(0x1EA)));
    run_.out += line;
    snprintf(line, sizeof line, "1EB 0x%02X\tAddress cont'd\n\n",
             static_cast<unsigned>(Read(0x1EB)));
    run_.out += line;
  }

  // Digits only, at most 65535: a different reading from the tool's.
  static bool Number(const std::string& text, uint16_t* n) {
    if (text.empty() ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (v > 65535) return false;
    *n = static_cast<uint16_t>(v);
    return true;
  }

  void RawWrite() {
    const char* wrong = nullptr;
    uint16_t port = 0, value = 0;
    if (in_.words.size() < 3) {
      wrong = "a port and a value are needed";
    } else if (!Number(in_.words[1], &port)) {
      wrong = "the port is wrong";
    } else if (!Number(in_.words[2], &value)) {
      wrong = "the value is wrong";
    }
    if (wrong != nullptr) {
      run_.out = "write takes a port and a value.\n";
      run_.err = std::string("uartmode: write: ") + wrong +
                 ": each must be a decimal number from 0 to 65535, of digits "
                 "only; nothing was written\n";
      refused_ = true;
      return;
    }
    Write(port, value);
    run_.out = "data written to " + in_.words[1] + "\n\n\n";
  }

  // 1 or 2 when 0x1E9 names that device, read as the tool reads it.
  uint16_t SelectedDevice() {
    uint16_t v = Read(0x1E9);
    return v >= 0x10 && v <= 0x2F ? static_cast<uint16_t>(v >> 4) : 0;
  }

  void Invalid() {
    run_.out += "Invalid command. Use \"-h\" for help.\n";
    refused_ = true;
  }

  // -d: a bad value ends the pass.  Returns false then.
  bool Device(unsigned char value) {
    if (value != '1' && value != '2') {
      run_.out += "-d takes a value of 1 or 2.\n";
      refused_ = true;
      return false;
    }
    uint16_t v = Read(0x1E9);
    Write(0x1E9, static_cast<uint16_t>((v & 0xFF0F) | (value - '0') << 4));
    run_.out += value == '1' ? "Selected device 1\n" : "Selected device 2\n";
    return true;
  }

  // -m or -f with a value: true when the value was taken, false when it is
  // refused and the pass goes on with it as the next option.
  bool Field(bool mode, unsigned char value) {
    static const char* const kNames[] = {"loopback", "RS232", "RS485", "RS422"};
    unsigned char highest = mode ? '3' : '1';
    if (value < '0' || value > highest) {
      run_.out +=
          mode ? "Invalid value for mode.\n" : "Invalid value for flow.\n";
      refused_ = true;
      return false;
    }
    uint16_t device = SelectedDevice();
    if (device == 0) {
      run_.out += mode ? "Failed to select mode: Device not selected.\n"
                       : "Failed to set flow: Device not selected.\n";
      refused_ = true;
      return false;
    }
    Write(0x1E9, static_cast<uint16_t>(device << 4));
    unsigned r = Read(0x1EA);
    unsigned code = value - '0';
    if (mode) {
      Write(0x1EA, static_cast<uint16_t>((r & ~3U) | code));
      run_.out += std::string("Selected ") + kNames[code] + " mode\n";
    } else if (code == 1) {
      Write(0x1EA, static_cast<uint16_t>(r | 4U));
      run_.out += "Set flow to RTS\n";
    } else {
      Write(0x1EA, static_cast<uint16_t>(r & ~4U));
      run_.out += "Set flow to Auto\n";
    }
    return true;
  }

  // -m or -f as the last argument: its help ends the pass.
  void Missing(bool mode) {
    run_.out += mode ? kHelpM : kHelpF;
    refused_ = true;
  }

  void Help() {
    run_.out += kHelpD;
    run_.out += kHelpM;
    run_.out += kHelpF;
    run_.out += "-h\tDisplays this help menu.\n";
  }

  // The option pass: the first character of the argument after an option
  // is its value; -d ends the pass on a bad value, -m and -f go on with the
  // next argument; an option without a value prints its help and ends it.
  void Options() {
    const std::vector<std::string>& w = in_.words;
    size_t at = 0;
    while (at < w.size()) {
      const std::string& option = w[at];
      bool has_value = at + 1 < w.size();
      unsigned char value =
          has_value ? static_cast<unsigned char>(w[at + 1].c_str()[0]) : 0;
      char letter = option.size() >= 2 && option[0] == '-' ? option[1] : '\0';
      if (letter == 'h') {
        Help();
        return;
      }
      if (letter == 'd') {
        if (!Device(value)) return;
        at += 2;
      } else if (letter == 'm' || letter == 'f') {
        if (!has_value) {
          Missing(letter == 'm');
          return;
        }
        at += Field(letter == 'm', value) ? 2 : 1;
      } else {
        Invalid();
        return;
      }
    }
  }

  static constexpr const char* kHelpD =
      "-d\tSelect UART device to program (1 or 2).\n";
  static constexpr const char* kHelpM =
      "-m\tSelect mode\n\t0: Loopback\n\t1: RS232\n\t2: RS485\n\t3: RS422\n";
  static constexpr const char* kHelpF =
      "-f\tSet flow control to auto or RTS.\n\t0: Auto\n\t1: RTS\n";

  const Input& in_;
  uint16_t regs_[3];
  bool floating_ = false;
  bool refused_ = false;
  Run run_;
};

[[noreturn]] void Fail(const Input& in, const char* what,
                       const std::string& expected, const std::string& got) {
  fprintf(g_report, "fuzz check failed: %s\n", what);
  Describe(in);
  fprintf(g_report, "expected: \"");
  PrintEscaped(expected);
  fprintf(g_report, "\"\n     got: \"");
  PrintEscaped(got);
  fprintf(g_report, "\"\n");
  fflush(g_report);
  abort();
}

std::string Accesses(const FakeAccess* log, size_t n) {
  std::string text;
  char one[32];
  for (size_t i = 0; i < n; ++i) {
    snprintf(one, sizeof one, "%s %03X %04X; ", log[i].write ? "out" : "in",
             log[i].port, log[i].value);
    text += one;
  }
  return text;
}

void CheckCount(const Input& in, const char* what, int expected, int got) {
  if (expected != got) {
    Fail(in, what, std::to_string(expected), std::to_string(got));
  }
}

void Compare(const Input& in, const Run& want, const Run& got) {
  if (got.out != want.out) Fail(in, "standard output", want.out, got.out);
  if (got.err != want.err) Fail(in, "standard error", want.err, got.err);
  CheckCount(in, "exit status", want.status, got.status);
  size_t kept = g_fake.log_size < kFakeLogSize ? g_fake.log_size : kFakeLogSize;
  std::string want_log = Accesses(want.log.data(), want.log.size());
  std::string got_log = Accesses(g_fake.log, kept);
  if (g_fake.log_size != want.log.size() || got_log != want_log) {
    Fail(in, "port accesses", want_log, got_log);
  }
  CheckCount(in, "library loads", want.loads, g_fake.loads);
  CheckCount(in, "library releases", want.releases, g_fake.releases);
  CheckCount(in, "driver checks", want.driver_checks, g_fake.driver_checks);
  CheckCount(in, "closed-driver explanations", want.explanations,
             g_fake.closed_driver_explanations);
  CheckCount(in, "locks taken", want.locks, g_fake.locks);
  CheckCount(in, "locks given back", want.locks, g_fake.unlocks);
  CheckCount(in, "lock taken or given back out of turn", 0,
             g_fake.lock_misuses);
  CheckCount(in, "accesses without the lock", 0, g_fake.unlocked_calls);
  CheckCount(in, "accesses while unloaded", 0, g_fake.unbound_calls);
}

// Reads a memory stream back once it is closed.
std::string Take(FILE* stream, char** buffer, const size_t* length) {
  if (fclose(stream) != 0) abort();
  std::string text(*buffer, *length);
  free(*buffer);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_report = stderr;
  // UARTMODE_FUZZ_DESCRIBE=1 prints each input instead of running it, so
  // that a crash file can be read.
  const char* describe = getenv("UARTMODE_FUZZ_DESCRIBE");
  g_describe_only = describe != nullptr && strcmp(describe, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (!Decode(data, size, &in)) return 0;
  if (g_describe_only) {
    Describe(in);
    return 0;
  }
  ResetFake();
  g_fake.ports[0x1E9] = in.device_function;
  g_fake.ports[0x1EA] = in.mode_flow;
  g_fake.load_fails = in.fault == 1;
  g_fake.lacks_out32 = in.fault == 2;
  g_fake.lacks_inp32 = in.fault == 3;
  g_fake.lacks_driver_check = in.fault == 4;
  g_fake.driver_closed = in.fault == 5;
  if (kStrictForms[in.strict] == nullptr) {
    unsetenv("UARTMODE_STRICT");
  } else {
    setenv("UARTMODE_STRICT", kStrictForms[in.strict], 1);
  }

  // Each argument is its own allocation, so that reading past the end of
  // one is caught.
  std::vector<std::vector<char>> storage;
  storage.emplace_back(
      std::vector<char>{'u', 'a', 'r', 't', 'm', 'o', 'd', 'e', '\0'});
  for (const std::string& w : in.words) {
    storage.emplace_back(w.begin(), w.end());
    storage.back().push_back('\0');
  }
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::vector<char>& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size() - 1);

  char* out_buffer = nullptr;
  char* err_buffer = nullptr;
  size_t out_length = 0;
  size_t err_length = 0;
  FILE* out = open_memstream(&out_buffer, &out_length);
  FILE* err = open_memstream(&err_buffer, &err_length);
  if (out == nullptr || err == nullptr) abort();
  FILE* saved_out = stdout;
  FILE* saved_err = stderr;
  stdout = out;
  stderr = err;
  Run got;
  got.status = UartmodeMain(argc, argv.data());
  stdout = saved_out;
  stderr = saved_err;
  got.out = Take(out, &out_buffer, &out_length);
  got.err = Take(err, &err_buffer, &err_length);

  Compare(in, Model(in).Expect(), got);
  return 0;
}
