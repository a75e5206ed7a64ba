// The UARTs' configuration register block and the operations that change it.
#include "uartcfg/uartcfg.h"

#include <stdio.h>

#include "portio/portio.h"

// Returns the device that the device/function register names, 1 or 2, or 0
// when it names none.  The whole 16-bit value counts: a register whose upper
// byte is set names no device, whatever bits 7-4 hold.
static uint16_t SelectedDevice(void) {
  uint16_t device = static_cast<uint16_t>(Inp32(kDeviceFunctionPort) >> 4);
  return device == 1 || device == 2 ? device : 0;
}

// Mode and flow control apply to the device named in the device/function
// register, so that register is rewritten with the device found there and a
// function number of 0 before the address/mode/flow register is touched.
static void AddressDevice(uint16_t device) {
  Out32(kDeviceFunctionPort, static_cast<uint16_t>(device << 4));
}

void SelectDevice(int8_t device) {
  uint16_t value = Inp32(kDeviceFunctionPort);
  value = static_cast<uint16_t>((value & 0xFF0F) | ((device & 0x0F) << 4));
  Out32(kDeviceFunctionPort, value);
}

int SetMode(int8_t mode) {
  uint16_t device = SelectedDevice();
  if (device == 0) {
    printf("Failed to select mode: Device not selected.\n");
    return 0;
  }
  AddressDevice(device);
  uint16_t value = Inp32(kAddressModeFlowPort);
  // The mode is masked to its field so that no code can reach the other bits.
  value = static_cast<uint16_t>((value & 0xFFFC) | (mode & 0x3));
  Out32(kAddressModeFlowPort, value);
  return 1;
}

int SetFlow(int8_t flow) {
  uint16_t device = SelectedDevice();
  if (device == 0) {
    printf("Failed to set flow: Device not selected.\n");
    return 0;
  }
  AddressDevice(device);
  uint16_t value = Inp32(kAddressModeFlowPort);
  if (flow == 0) value = static_cast<uint16_t>(value & 0xFFFB);
  if (flow == 1) value = static_cast<uint16_t>(value | 0x0004);
  // The register is written even when the bit already had the wanted value.
  Out32(kAddressModeFlowPort, value);
  return 1;
}
