/* The floor for uartmode.exe -d 2 -m 3 -f 1: the same library load, the same
 * port calls and the same three printf calls, the port calls inside the run
 * lock that keeps concurrent runs apart, and nothing else. */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

#include "minimal.h"

typedef void(__stdcall* Out32Fn)(uint16_t, uint16_t);
typedef uint16_t(__stdcall* Inp32Fn)(uint16_t);
typedef int(__stdcall* DriverFn)(void);

int main(void) {
  HMODULE lib = LoadLibraryA("InpOut32.DLL");
  if (lib == NULL) return -1;
  Out32Fn out32 = (Out32Fn)(void (*)(void))GetProcAddress(lib, "Out32");
  Inp32Fn inp32 = (Inp32Fn)(void (*)(void))GetProcAddress(lib, "Inp32");
  DriverFn driver_open =
      (DriverFn)(void (*)(void))GetProcAddress(lib, "IsInpOutDriverOpen");
  if (out32 == NULL || inp32 == NULL || driver_open == NULL || !driver_open()) {
    FreeLibrary(lib);
    return -1;
  }
  HANDLE lock = CreateMutexA(NULL, FALSE, "Global\\uartmode-registers");
  DWORD held = lock != NULL ? WaitForSingleObject(lock, INFINITE) : WAIT_FAILED;
  MINIMAL_CONFIGURE(out32, inp32);
  if (held == WAIT_OBJECT_0) ReleaseMutex(lock);
  if (lock != NULL) CloseHandle(lock);
  FreeLibrary(lib);
  return 0;
}
