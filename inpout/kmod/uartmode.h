/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * uartmode: what the register window (window.c) and the RS-485 binding
 * (rs485.c) of the one module give each other.  uartmode(4) tells the
 * whole story.
 */
#ifndef UARTMODE_H
#define UARTMODE_H

#include <linux/spinlock.h>
#include <linux/types.h>

/* Device/function register: bits 7-4 the device, bits 3-0 its function. */
#define UARTMODE_SELECT 0x1e9
#define UARTMODE_SELECT_SHIFT 4
#define UARTMODE_FUNCTION_MASK 0x0f
/* At function 0 of a UART: address bits 7-3, flow bit 2, mode bits 1-0. */
#define UARTMODE_MODE 0x1ea
#define UARTMODE_MODE_MASK 0x03
#define UARTMODE_FLOW_RTS 0x04
/* The rest of the address. */
#define UARTMODE_ADDRESS 0x1eb

#define UARTMODE_UARTS 2

enum uartmode_line { LINE_LOOPBACK, LINE_RS232, LINE_RS485, LINE_RS422 };

/*
 * Orders every access of the driver's to the ports and guards the state
 * that the two files share.  Taken inside a mapped port's lock, which is
 * inside its tty port's mutex.
 */
extern spinlock_t uartmode_lock;

/**
 * uartmode_busy() - whether a file of /dev/uartmode is open
 *
 * Context: under uartmode_lock.
 * Return: true while a program may be in the middle of its own sequence.
 */
bool uartmode_busy(void);

/**
 * uartmode_apply() - set bits of a UART's mode register
 * @uart: 0 for UART 1, 1 for UART 2
 * @mask: the bits of 0x1EA to set, 0 to only read it
 * @bits: their new values
 *
 * Selects function 0 of the UART, reads its 0x1EA, writes it back changed
 * when @mask is not 0, and puts 0x1E9 back as it was.
 *
 * Context: under uartmode_lock.
 * Return: the register's value as it is now.
 */
u8 uartmode_apply(unsigned int uart, u8 mask, u8 bits);

/**
 * uartmode_rs485_seen() - note a UART's mode read or written through the
 * device
 * @uart: 0 for UART 1, 1 for UART 2
 * @mode: the value of its 0x1EA
 * @written: whether it was written; a write comes after any TIOCSRS485
 *	still waiting for the last close, which it replaces
 *
 * Context: under uartmode_lock.
 * Return: true when the serial core must be told, by
 * uartmode_rs485_resync() once the lock is dropped.
 */
bool uartmode_rs485_seen(unsigned int uart, u8 mode, bool written);

/**
 * uartmode_rs485_flush() - set the modes that TIOCSRS485 asked for while
 * the device was open
 *
 * Context: under uartmode_lock, at the last close.
 * Return: a bit for each UART to resync.
 */
unsigned int uartmode_rs485_flush(void);

/**
 * uartmode_rs485_resync() - make what the serial core keeps of a UART
 * agree with its mode
 * @uart: 0 for UART 1, 1 for UART 2
 *
 * Context: process context, without uartmode_lock; may sleep.
 */
void uartmode_rs485_resync(unsigned int uart);

/**
 * uartmode_rs485_init() - bind the UARTs that the parameters name
 *
 * Context: module load, after the ports are claimed.
 */
void uartmode_rs485_init(void);

/**
 * uartmode_rs485_exit() - give the bound ports back as they were found
 *
 * Context: module unload, after /dev/uartmode is gone.
 */
void uartmode_rs485_exit(void);

#endif /* UARTMODE_H */
