// Conversion of the decimal numbers that "write" takes.
#ifndef UARTMODE_CLI_DECIMAL_H_
#define UARTMODE_CLI_DECIMAL_H_

#include <stdint.h>

// Converts text the way atoi does on a C library with a 32-bit int: leading
// white space is skipped, an optional sign taken and decimal digits read up
// to the first other character.  Text without digits gives 0, and a number
// beyond the 32-bit signed range gives the nearest limit.
int32_t DecimalToInt32(const char* text);

#endif  // UARTMODE_CLI_DECIMAL_H_
