// The numbers that "write" takes.
#ifndef UARTMODE_CLI_DECIMAL_H_
#define UARTMODE_CLI_DECIMAL_H_

#include <stdint.h>

// Reads text that is a decimal number of digits only, from 0 to 65535, into
// number and returns true.  Anything else (no digits, a sign, white space, a
// hexadecimal form, a larger number) returns false and leaves number alone:
// a port the tool cannot read must never become another port.
bool ParseDecimal16(const char* text, uint16_t* number);

#endif  // UARTMODE_CLI_DECIMAL_H_
