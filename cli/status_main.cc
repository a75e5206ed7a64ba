// uartmode-status: prints how both on-board UARTs are set up.
#include "cli/status.h"

// main's own signature, which the C++ standard fixes.
// cppcheck-suppress constParameter
int main(int argc, char* argv[]) { return StatusMain(argc, argv); }
