// A broken port-I/O library for the tests: it exports Out32 and Inp32 but not
// IsInpOutDriverOpen.  The tool must refuse it without calling either.
#include <stdlib.h>

#include "inpout/inpout32.h"

extern "C" uint16_t INPOUT_CALL Inp32(uint16_t /*port*/) { abort(); }

extern "C" void INPOUT_CALL Out32(uint16_t /*port*/, uint16_t /*value*/) {
  abort();
}
