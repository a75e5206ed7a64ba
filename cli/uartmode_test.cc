// The run frame in-process, against the fake library: what is loaded and
// released on each path, and the refusals that must touch no port.  The
// byte-for-byte behaviour of the command line is in the table of cases that
// runs the built tool.
#include "cli/uartmode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_portio.h"

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome RunTool(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  argv.push_back("uartmode");
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  int status = UartmodeMain(static_cast<int>(argv.size() - 1), argv.data());
  return Outcome{status, testing::internal::GetCapturedStdout()};
}

class RunTest : public testing::Test {
 protected:
  void SetUp() override { ResetFake(); }
  void ExpectReleasedOnce() {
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
    EXPECT_EQ(g_fake.log_size, 0u);
  }
}

TEST_F(RunTest, ClosedDriverIsAFailure) {
  g_fake.driver_closed = true;
  Outcome o = RunTool({"-d", "1"});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.output, "Unable to open InpOut32 Driver!\n");
  ExpectReleasedOnce();
  EXPECT_EQ(g_fake.log_size, 0u);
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

TEST_F(RunTest, WriteWithoutPortOrValueTouchesNothing) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"write"}, {"write", "489"}}) {
    ResetFake();
    Outcome o = RunTool(words);
    EXPECT_EQ(o.output, "write takes a port and a value.\n");
    EXPECT_EQ(g_fake.log_size, 0u);
  }
}

// 300 options is more than a signed 8-bit cursor could count; each one must
// still be carried out by the same rules, and the pass must end after the
// last.
TEST_F(RunTest, LongCommandLine) {
  std::vector<std::string> words;
  for (int i = 0; i < 150; ++i) {
    words.push_back("-d");
    words.push_back(i % 2 == 0 ? "1" : "2");
  }
  words.push_back("-m");
  words.push_back("3");
  words.push_back("-x");
  Outcome o = RunTool(words);
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    expected += i % 2 == 0 ? "Selected device 1\n" : "Selected device 2\n";
  }
  expected += "Selected RS422 mode\nInvalid command. Use \"-h\" for help.\n";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, expected);
  EXPECT_EQ(g_fake.log_size, 150u * 2 + 4);
  EXPECT_EQ(g_fake.ports[0x1E9], 0x20);
  EXPECT_EQ(g_fake.ports[0x1EA], 0x03);
  ExpectReleasedOnce();
}

}  // namespace
