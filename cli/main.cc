// uartmode: sets up the two on-board UARTs of an industrial PC.
#include "cli/uartmode.h"

// main's own signature, which the C++ standard fixes.
// cppcheck-suppress constParameter
int main(int argc, char* argv[]) { return UartmodeMain(argc, argv); }
