// uartmode: sets up the two on-board UARTs of an industrial PC.
#include "cli/uartmode.h"

int main(int argc, char* argv[]) { return UartmodeMain(argc, argv); }
