// The configuration options -d, -m and -f, and the help texts they share.
#ifndef UARTMODE_CLI_OPTIONS_H_
#define UARTMODE_CLI_OPTIONS_H_

// What an option tells the option pass once it has been carried out.  Only
// kValueConsumed means that the option was carried out: the other two
// follow a refusal, which the option has already reported.
enum OptionResult : unsigned char {
  kValueKept,      // the next argument was not taken and is examined next
  kValueConsumed,  // the next argument was the option's value
  kEndOfRun,       // the option ended the run; nothing more is examined
};

// Each option takes its value from the first character of the argument after
// the one at the cursor, when there is such an argument.
OptionResult DeviceOption(int argc, const char* const* argv, int cursor);
OptionResult ModeOption(int argc, const char* const* argv, int cursor);
OptionResult FlowOption(int argc, const char* const* argv, int cursor);

void PrintModeHelp(void);
void PrintFlowHelp(void);
// Prints the whole help, -d, -m, -f and -h in that order.
void PrintHelp(void);

#endif  // UARTMODE_CLI_OPTIONS_H_
