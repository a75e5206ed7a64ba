// The run frame in-process, against the fake library: what is loaded and
// released on each path, the run lock around the accesses, the exit status
// under UARTMODE_STRICT, and the refusals that must touch no port.  The
// byte-for-byte behaviour of the command line is in the table of cases that
// runs the built tool.
#include "cli/uartmode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli/status.h"
#include "tests/fake_portio.h"

namespace {

struct Outcome {
  int status;
  std::string output;
  std::string error;
};

// strict is the value of UARTMODE_STRICT for the run, or null for none.
Outcome RunTool(const std::vector<std::string>& words,
                const char* strict = nullptr) {
  std::vector<const char*> argv;
  argv.push_back("uartmode");
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  if (strict == nullptr) {
    unsetenv("UARTMODE_STRICT");
  } else {
    setenv("UARTMODE_STRICT", strict, 1);
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = UartmodeMain(static_cast<int>(argv.size() - 1), argv.data());
  unsetenv("UARTMODE_STRICT");
  std::string output = testing::internal::GetCapturedStdout();
  return Outcome{status, output, testing::internal::GetCapturedStderr()};
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += " " + w;
  return text;
}

class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetFake();
    unsetenv("UARTMODE_SIM");
  }
  void TearDown() override { unsetenv("UARTMODE_SIM"); }
  static void ExpectReleasedOnce() {
    EXPECT_EQ(g_fake.loads, 1);
    EXPECT_EQ(g_fake.releases, 1);
    EXPECT_EQ(g_fake.unbound_calls, 0);
  }
};

TEST_F(RunTest, EmptyCommandLineLoadsNothing) {
  Outcome o = RunTool({});
  EXPECT_EQ(o.status, -2);
  EXPECT_EQ(o.output, "Use \"-h\" for help.\n");
  EXPECT_EQ(g_fake.loads, 0);
}

TEST_F(RunTest, NoArgumentVectorAtAll) {
  const char* argv[] = {nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(UartmodeMain(0, argv), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Use \"-h\" for help.\n");
  EXPECT_EQ(g_fake.loads, 0);
}

// The fake counts every release, of any pointer, so a release after a load
// that gave nothing is seen.
TEST_F(RunTest, MissingLibrary) {
  g_fake.load_fails = true;
  Outcome o = RunTool({"-h"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.output, "Unable to load InpOut32 DLL!\n");
  EXPECT_EQ(g_fake.releases, 0);
}

TEST_F(RunTest, LibraryLackingAnEntryPointIsReleasedUnused) {
  for (int missing = 0; missing < 3; ++missing) {
    ResetFake();
    g_fake.lacks_out32 = missing == 0;
    g_fake.lacks_inp32 = missing == 1;
    g_fake.lacks_driver_check = missing == 2;
    Outcome o = RunTool({"debug"});
    EXPECT_EQ(o.status, -1) << "missing entry point " << missing;
    EXPECT_EQ(o.output, "Unable to load InpOut32 DLL!\n");
    ExpectReleasedOnce();
    EXPECT_EQ(g_fake.driver_checks, 0);
    EXPECT_EQ(g_fake.log_size, 0U);
  }
}

TEST_F(RunTest, ClosedDriverIsAFailure) {
  g_fake.driver_closed = true;
  Outcome o = RunTool({"-d", "1"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.output, "Unable to open InpOut32 Driver!\n");
  ExpectReleasedOnce();
  EXPECT_EQ(g_fake.log_size, 0U);
}

// Every way a run can end after the load releases the library exactly once
// and leaves no port access after the release.
TEST_F(RunTest, EveryEndReleasesOnce) {
  const std::vector<std::vector<std::string>> runs = {
      {"debug"},   {"write", "489", "32"},
      {"write"},   {"write", "489"},
      {"-h"},      {"-d"},
      {"-d", "3"}, {"-m"},
      {"-f"},      {"-m", "7"},
      {"-x"},      {"x"},
      {"-d", "1"}, {"-d", "1", "-m", "0", "-f", "1"},
  };
  for (const std::vector<std::string>& words : runs) {
    ResetFake();
    Outcome o = RunTool(words);
    EXPECT_EQ(o.status, 0) << words[0];
    ExpectReleasedOnce();
    EXPECT_EQ(g_fake.driver_checks, 1);
  }
}

// locks is how often the run must have taken the lock, and given it back.
void ExpectLocked(int locks, bool accesses) {
  EXPECT_EQ(g_fake.locks, locks);
  EXPECT_EQ(g_fake.unlocks, locks);
  EXPECT_EQ(g_fake.lock_misuses, 0);
  EXPECT_EQ(g_fake.unlocked_calls, 0);
  EXPECT_EQ(g_fake.log_size != 0, accesses);
}

// The lock is held around every access, taken and given back once by a run
// that got past the driver check, and never taken by one that did not.
TEST_F(RunTest, LockAroundTheAccesses) {
  struct Case {
    std::vector<std::string> words;
    const char* name;
    int fault;  // 0 none, 1 no library, 2 no Inp32, 3 driver closed
    int locks, explanations;
    bool accesses;
  };
  const Case cases[] = {
      {{"-d", "1", "-m", "0", "-f", "1"}, "options", 0, 1, 0, true},
      {{"debug"}, "debug", 0, 1, 0, true},
      {{"write", "489", "32"}, "raw write", 0, 1, 0, true},
      {{"-m", "1"}, "refusal", 0, 1, 0, true},
      {{"-h"}, "help", 0, 1, 0, false},
      {{"write", "x", "1"}, "refused write", 0, 1, 0, false},
      {{"debug"}, "no library", 1, 0, 0, false},
      {{"debug"}, "no Inp32", 2, 0, 0, false},
      {{"debug"}, "driver closed", 3, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    g_fake.load_fails = c.fault == 1;
    g_fake.lacks_inp32 = c.fault == 2;
    g_fake.driver_closed = c.fault == 3;
    RunTool(c.words);
    ExpectLocked(c.locks, c.accesses);
    EXPECT_EQ(g_fake.closed_driver_explanations, c.explanations);
  }
}

// UARTMODE_STRICT=1, exactly, turns a run with any refusal into status 1,
// with a line on standard error; an explicit -h is no refusal.
TEST_F(RunTest, StrictStatus) {
  const std::string kStrictLine =
      "uartmode: part of the command line was refused; exit status 1, as "
      "UARTMODE_STRICT=1 asks\n";
  struct Case {
    std::vector<std::string> words;
    const char* strict;
    int status;
  };
  const Case cases[] = {
      {{"-x"}, "1", 1},
      {{"-x"}, nullptr, 0},
      {{"-x"}, "11", 0},
      {{"-x"}, "", 0},
      {{"x"}, "1", 1},
      {{"-h"}, "1", 0},
      {{"-d", "1", "-h"}, "1", 0},
      {{"-d", "1", "-m", "3", "-f", "0"}, "1", 0},
      {{"debug"}, "1", 0},
      {{"write", "489", "32"}, "1", 0},
      {{"-d", "3"}, "1", 1},
      {{"-d"}, "1", 1},
      {{"-m"}, "1", 1},
      {{"-f"}, "1", 1},
      {{"-m", "7", "-h"}, "1", 1},
      {{"-m", "0"}, "1", 1},  // no device selected
      {{"-f", "1"}, "1", 1},
      {{"write", "489"}, "1", 1},
      {{"write", "489", "x"}, "1", 1},
  };
  for (const Case& c : cases) {
    ResetFake();
    Outcome o = RunTool(c.words, c.strict);
    std::string name = Joined(c.words) + (c.strict ? " strict" : "");
    EXPECT_EQ(o.status, c.status) << name;
    bool said = o.error.size() >= kStrictLine.size() &&
                o.error.compare(o.error.size() - kStrictLine.size(),
                                kStrictLine.size(), kStrictLine) == 0;
    EXPECT_EQ(said, c.status == 1) << name;
  }
}

// A write that is not exactly a port and a value of decimal digits from 0 to
// 65535 writes nothing and says which of them is wrong.
TEST_F(RunTest, WriteRefusalsTouchNoPort) {
  struct Case {
    std::vector<std::string> words;
    const char* wrong;
  };
  const Case cases[] = {
      {{"write"}, "a port and a value are needed"},
      {{"write", "489"}, "a port and a value are needed"},
      {{"write", "", "1"}, "the port is wrong"},
      {{"write", "0x1E9", "1"}, "the port is wrong"},
      {{"write", "+489", "1"}, "the port is wrong"},
      {{"write", " 489", "1"}, "the port is wrong"},
      {{"write", "65536", "1"}, "the port is wrong"},
      {{"write", "4294967785", "1"}, "the port is wrong"},
      {{"write", "489", "-1"}, "the value is wrong"},
      {{"write", "489", "1x"}, "the value is wrong"},
      {{"write", "489", "65536"}, "the value is wrong"},
      {{"write", "489", ""}, "the value is wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    ResetFake();
    Outcome o = RunTool(c.words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, "write takes a port and a value.\n");
    EXPECT_EQ(o.error, std::string("uartmode: write: ") + c.wrong +
                           ": each must be a decimal number from 0 to 65535, "
                           "of digits only; nothing was written\n");
    EXPECT_EQ(g_fake.log_size, 0U);
  }
}

// A library may give 16 bits where the board's ports have 8: the dump
// prints them all, a register whose upper byte is set names no device, and
// only 0xFF or 0xFFFF is taken for a bus without a device.
TEST_F(RunTest, SixteenBitsFromTheLibrary) {
  const std::string kFloating =
      "uartmode: 0x1E9 read 0xFF, as a port where no device answers does: "
      "this machine may have no UART configuration registers there\n";
  struct Case {
    uint16_t select, mode, cont;
    std::vector<std::string> words;
    std::string output, error;
    uint16_t select_after;
  };
  const Case cases[] = {
      {0x8000,
       0x0110,
       0xFFFF,
       {"debug"},
       "1E9 0x8000\tDevice and Function\n1EA 0x110\tAddress, Mode, Flow\n"
       "1EB 0xFFFF\tAddress cont'd\n\n",
       "",
       0x8000},
      {0x01FF,
       0,
       0,
       {"-m", "1"},
       "Failed to select mode: Device not selected.\nInvalid command. Use "
       "\"-h\" for help.\n",
       "",
       0x01FF},
      {0xFFFF, 0, 0, {"-d", "1"}, "Selected device 1\n", kFloating, 0xFF1F},
      {0xFF1F, 0, 0, {"-d", "1"}, "Selected device 1\n", "", 0xFF1F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.words) + " on " + std::to_string(c.select));
    ResetFake();
    g_fake.ports[0x1E9] = c.select;
    g_fake.ports[0x1EA] = c.mode;
    g_fake.ports[0x1EB] = c.cont;
    Outcome o = RunTool(c.words);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(g_fake.ports[0x1E9], c.select_after);
  }
}

// UARTMODE_SIM chooses the library, and a library is taken only when it is
// the one asked for: the simulator by its own path with 1, the port-I/O
// library by the search without it.
TEST_F(RunTest, SimulatorSwitch) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool simulator, missing;
    int status, by_path;
    const char* error;
  };
  const char* const kBad =
      "uartmode: UARTMODE_SIM must be 1 for the simulator, or unset, empty or "
      "0 for the port-I/O library; nothing was loaded\n";
  const Case cases[] = {
      {"unset, hardware", nullptr, false, false, 0, 0, ""},
      {"empty, hardware", "", false, false, 0, 0, ""},
      {"0, hardware", "0", false, false, 0, 0, ""},
      {"1, simulator", "1", true, false, 0, 1, ""},
      {"unset finds the simulator", nullptr, true, false, -1, 0,
       "uartmode: fake-path is the simulator, not the port-I/O library: set "
       "UARTMODE_SIM=1 to run against it\n"},
      {"1 finds no simulator", "1", false, false, -1, 1,
       "uartmode: UARTMODE_SIM=1, but fake-path is not the simulator: it was "
       "not used\n"},
      {"1 with the simulator missing", "1", true, true, -1, 0,
       "uartmode: UARTMODE_SIM=1, but the simulator is not installed: there "
       "is no fake-simulator\n"},
      {"2", "2", true, false, -1, 0, kBad},
      {"01", "01", true, false, -1, 0, kBad},
      {"1 and more", "1 ", true, false, -1, 0, kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    g_fake.simulator = c.simulator;
    g_fake.simulator_missing = c.missing;
    if (c.value == nullptr) {
      unsetenv("UARTMODE_SIM");
    } else {
      setenv("UARTMODE_SIM", c.value, 1);
    }
    Outcome o = RunTool({"debug"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(g_fake.opened_by_path, c.by_path);
    EXPECT_EQ(g_fake.releases, g_fake.loads);
    if (c.status == -1) {
      EXPECT_EQ(o.output, "Unable to load InpOut32 DLL!\n");
      EXPECT_EQ(g_fake.driver_checks, 0);
      EXPECT_EQ(g_fake.log_size, 0U);
    }
  }
}

Outcome RunStatus(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  argv.push_back("uartmode-status");
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = StatusMain(static_cast<int>(argv.size() - 1), argv.data());
  std::string output = testing::internal::GetCapturedStdout();
  return Outcome{status, output, testing::internal::GetCapturedStderr()};
}

// uartmode-status writes 0x1E9 alone, selects each UART at function 0, puts
// 0x1E9 back as found, and holds the run lock around all of it.
TEST_F(RunTest, StatusReadsBothAndPutsTheSelectionBack) {
  g_fake.ports[0x1E9] = 0x0123;  // bits above the byte, as a library may
  g_fake.ports[0x1EA] = 0x00FE;  // the fake keeps one 0x1EA for every UART
  Outcome o = RunStatus({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "UART 1: RS485, flow RTS\nUART 2: RS485, flow RTS\n");
  EXPECT_EQ(o.error, "");
  const FakeAccess expected[] = {
      {false, 0x1E9, 0x0123}, {true, 0x1E9, 0x0010},  {false, 0x1EA, 0x00FE},
      {true, 0x1E9, 0x0020},  {false, 0x1EA, 0x00FE}, {true, 0x1E9, 0x0123},
  };
  ASSERT_EQ(g_fake.log_size, sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < g_fake.log_size; ++i) {
    EXPECT_EQ(g_fake.log[i].write, expected[i].write) << i;
    EXPECT_EQ(g_fake.log[i].port, expected[i].port) << i;
    EXPECT_EQ(g_fake.log[i].value, expected[i].value) << i;
  }
  ExpectReleasedOnce();
  ExpectLocked(1, true);
}

// Arguments are refused before anything is loaded; -h needs no library.
TEST_F(RunTest, StatusArguments) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool usage;
  };
  const Case cases[] = {
      {{"-h"}, 0, true},       {{"-h", "x"}, 2, false}, {{"x"}, 2, false},
      {{"-d", "1"}, 2, false}, {{""}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    ResetFake();
    g_fake.load_fails = true;
    Outcome o = RunStatus(c.words);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.output.rfind("Usage: uartmode-status [-h]\n", 0) == 0, c.usage);
    EXPECT_EQ(o.error, c.usage ? ""
                               : "uartmode-status: takes no arguments; usage: "
                                 "uartmode-status [-h]\n");
    EXPECT_EQ(g_fake.loads + g_fake.releases, 0);
  }
  ResetFake();
  g_fake.load_fails = true;
  Outcome o = RunStatus({});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.output, "Unable to load InpOut32 DLL!\n");
  EXPECT_EQ(o.error,
            "uartmode-status: cannot load fake-inpout: the fake library was "
            "told to fail\n");
  ResetFake();
  g_fake.driver_closed = true;
  o = RunStatus({});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.output, "Unable to open InpOut32 Driver!\n");
  ExpectReleasedOnce();
  EXPECT_EQ(g_fake.log_size, 0U);
}

}  // namespace
