/* The port calls and output of uartmode -d 2 -m 3 -f 1, shared by the
 * Linux and Windows floors, which differ only in how they bind the library. */
#ifndef UARTMODE_BENCH_MINIMAL_H_
#define UARTMODE_BENCH_MINIMAL_H_

#define MINIMAL_CONFIGURE(out32, inp32)                       \
  do {                                                        \
    out32(0x1E9, (uint16_t)((inp32(0x1E9) & 0xFF0F) | 0x20)); \
    printf("Selected device 2\n");                            \
    out32(0x1E9, (uint16_t)((inp32(0x1E9) >> 4) << 4));       \
    out32(0x1EA, (uint16_t)((inp32(0x1EA) & 0xFFFC) | 3));    \
    printf("Selected %s mode\n", "RS422");                    \
    out32(0x1E9, (uint16_t)((inp32(0x1E9) >> 4) << 4));       \
    out32(0x1EA, (uint16_t)(inp32(0x1EA) | 4));               \
    printf("Set flow to RTS\n");                              \
  } while (0)

#endif /* UARTMODE_BENCH_MINIMAL_H_ */
