/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * uartmode: what the RS-485 binding (rs485.c) gives the device and the
 * module's load (window.c).  Both stand on the register block (regs.h);
 * uartmode(4) tells the whole story.
 */
#ifndef UARTMODE_H
#define UARTMODE_H

/**
 * uartmode_rs485_init() - bind the UARTs that the parameters name
 *
 * Context: module load, after the ports are claimed, before any file of
 * /dev/uartmode can be open.
 */
void uartmode_rs485_init(void);

/**
 * uartmode_rs485_exit() - give the bound ports back as they were found
 *
 * Context: module unload, after /dev/uartmode is gone.
 */
void uartmode_rs485_exit(void);

/**
 * uartmode_rs485_resync() - make what the serial core keeps of UARTs agree
 * with their modes as the register block last saw them
 * @uarts: a bit for each UART, as uartmode_regs_access() and
 *	uartmode_regs_close() give them
 *
 * Context: process context, without any lock; may sleep.
 */
void uartmode_rs485_resync(unsigned int uarts);

#endif /* UARTMODE_H */
