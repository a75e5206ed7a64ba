// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the register block's one lock and its access rule.  Every
 * access of the module's to ports 0x1E9-0x1EB is made here, under
 * uartmode_lock, which is taken inside a mapped port's lock (itself inside
 * its tty port's mutex).
 */

#include <linux/bits.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/lockdep.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/suspend.h>

#include "regs.h"

static DEFINE_SPINLOCK(uartmode_lock);

/* What the module keeps of a UART whose mode the serial core follows. */
struct uartmode_uart {
	bool mapped;
	int line; /* the board's mode as last seen, -1 unknown */
	u8 pending_mask; /* a TIOCSRS485 to set at the last close */
	u8 pending_bits;
};

/* Under uartmode_lock: */
static unsigned int uartmode_users; /* open files of /dev/uartmode */
static int uartmode_in_force = -1; /* the last 0x1E9 written, -1 unknown */
static struct uartmode_uart uartmode_uarts[UARTMODE_UARTS] = {
	{.line = -1},
	{.line = -1},
};

/* The UART (0 or 1) whose mode 0x1EA is under a selection, or -1. */
static int uartmode_uart_of(int selected)
{
	int device = selected >> UARTMODE_SELECT_SHIFT;

	if (selected < 0 || (selected & UARTMODE_FUNCTION_MASK))
		return -1;
	return device == 1 || device == 2 ? device - 1 : -1;
}

/*
 * Selects function 0 of the UART, reads its 0x1EA, writes it back changed
 * when @mask is not 0, and puts 0x1E9 back as it was.  Returns the
 * register's value as it is now.
 */
static u8 uartmode_apply(unsigned int uart, u8 mask, u8 bits)
{
	u8 saved, value;

	lockdep_assert_held(&uartmode_lock);
	saved = inb(UARTMODE_SELECT);
	outb((uart + 1) << UARTMODE_SELECT_SHIFT, UARTMODE_SELECT);
	value = inb(UARTMODE_MODE);
	if (mask) {
		value = (value & ~mask) | bits;
		outb(value, UARTMODE_MODE);
	}
	outb(saved, UARTMODE_SELECT);
	uartmode_in_force = saved;
	return value;
}

/*
 * Puts the file's own selection in force before it reaches 0x1EA or 0x1EB,
 * so that no other file's 0x1E9 write in between sends its access to
 * another function.  While a UART is mapped, any access to 0x1EA may reach
 * its mode register, so it first reads 0x1E9, which root may have changed
 * through /dev/port, or the firmware at a resume: a file with a selection
 * puts it back, one without lands under what it finds.  Returns the
 * selection the access lands under, -1 unknown.
 */
static int uartmode_select_for(int selection, unsigned int port)
{
	bool mapped = uartmode_uarts[0].mapped || uartmode_uarts[1].mapped;
	int found;

	if (selection >= 0 && selection != uartmode_in_force) {
		outb(selection, UARTMODE_SELECT);
		uartmode_in_force = selection;
		return selection;
	}
	if (port != UARTMODE_MODE || !mapped)
		return uartmode_in_force;
	found = inb(UARTMODE_SELECT);
	if (selection < 0)
		uartmode_in_force = found;
	else if (found != selection)
		outb(selection, UARTMODE_SELECT);
	return uartmode_in_force;
}

/*
 * A write to 0x1EA without root's rights: checked against the registers
 * as they are, whoever changed them (root through /dev/port, the board at
 * a resume).  It lands under the file's own selection, or the register's
 * when the file has none, and only at function 0 of UART 1 or 2, changing
 * only the mode and flow bits.  A refused write leaves 0x1E9 as it found
 * it.  Returns the selection written under, or -EPERM, and in @old the
 * register's value before.
 */
static int uartmode_group_write(int selection, u8 value, u8 *old)
{
	const u8 kept = ~(UARTMODE_MODE_MASK | UARTMODE_FLOW_RTS);
	u8 found;

	if (selection >= 0 && uartmode_uart_of(selection) < 0)
		return -EPERM;
	found = inb(UARTMODE_SELECT);
	if (selection < 0)
		selection = found;
	if (uartmode_uart_of(selection) < 0)
		return -EPERM;
	if (found != selection)
		outb(selection, UARTMODE_SELECT);
	uartmode_in_force = selection;
	*old = inb(UARTMODE_MODE);
	if ((value ^ *old) & kept) {
		if (found != selection) {
			outb(found, UARTMODE_SELECT);
			uartmode_in_force = found;
		}
		return -EPERM;
	}
	outb(value, UARTMODE_MODE);
	return selection;
}

/*
 * Notes a file's read or write of a UART's mode register.  A write that
 * changes the mode comes after any TIOCSRS485 still waiting for the last
 * close, which it replaces; one that leaves the mode as it was (flow, the
 * address) keeps the request's mode, and its own flow bit.  Returns
 * whether the serial core must be told.
 */
static bool uartmode_seen(unsigned int uart, u8 value, bool written, int old)
{
	struct uartmode_uart *seen = &uartmode_uarts[uart];
	int line = value & UARTMODE_MODE_MASK;

	if (!seen->mapped)
		return false;
	if (written && seen->pending_mask) {
		if (line != old)
			seen->pending_mask = 0;
		else
			seen->pending_mask &= ~UARTMODE_FLOW_RTS;
	}
	seen->line = line;
	return !seen->pending_mask;
}

int uartmode_regs_access(int *selection, unsigned int port, u8 *value, bool out,
			 bool root)
{
	int landed = -1, uart, old = -1, resync = 0;
	unsigned long flags;
	u8 before;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (port == UARTMODE_SELECT) {
		if (out) {
			outb(*value, UARTMODE_SELECT);
			*selection = *value;
			uartmode_in_force = *value;
		} else {
			*value = inb(UARTMODE_SELECT);
		}
	} else if (out && !root) {
		landed = -EPERM;
		if (port == UARTMODE_MODE)
			landed = uartmode_group_write(*selection, *value,
						      &before);
		if (landed == -EPERM) {
			spin_unlock_irqrestore(&uartmode_lock, flags);
			return -EPERM;
		}
		old = before & UARTMODE_MODE_MASK;
	} else {
		landed = uartmode_select_for(*selection, port);
		uart = uartmode_uart_of(landed);
		if (uart >= 0)
			old = uartmode_uarts[uart].line;
		if (out)
			outb(*value, (u16)port);
		else
			*value = inb((u16)port);
	}
	uart = uartmode_uart_of(landed);
	if (port == UARTMODE_MODE && uart >= 0 &&
	    uartmode_seen(uart, *value, out, old))
		resync = BIT(uart);
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return resync;
}

void uartmode_regs_open(void)
{
	unsigned long flags;

	spin_lock_irqsave(&uartmode_lock, flags);
	uartmode_users++;
	spin_unlock_irqrestore(&uartmode_lock, flags);
}

unsigned int uartmode_regs_close(void)
{
	struct uartmode_uart *waiting;
	unsigned int i, applied = 0;
	unsigned long flags;

	spin_lock_irqsave(&uartmode_lock, flags);
	uartmode_users--;
	for (i = 0; !uartmode_users && i < UARTMODE_UARTS; i++) {
		waiting = &uartmode_uarts[i];
		if (!waiting->pending_mask)
			continue;
		waiting->line = uartmode_apply(i, waiting->pending_mask,
					       waiting->pending_bits) &
				UARTMODE_MODE_MASK;
		waiting->pending_mask = 0;
		applied |= BIT(i);
	}
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return applied;
}

int uartmode_regs_map(unsigned int uart)
{
	struct uartmode_uart *mapped = &uartmode_uarts[uart];
	unsigned long flags;
	int line;

	spin_lock_irqsave(&uartmode_lock, flags);
	mapped->line = uartmode_apply(uart, 0, 0) & UARTMODE_MODE_MASK;
	mapped->pending_mask = 0;
	mapped->mapped = true;
	line = mapped->line;
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return line;
}

int uartmode_regs_unmap(unsigned int uart)
{
	unsigned long flags;
	int line;

	spin_lock_irqsave(&uartmode_lock, flags);
	uartmode_uarts[uart].mapped = false;
	line = uartmode_uarts[uart].line;
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return line;
}

int uartmode_regs_request(unsigned int uart, u8 mask, u8 bits)
{
	struct uartmode_uart *asked = &uartmode_uarts[uart];
	unsigned long flags;
	int err = 0;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (!asked->mapped) {
		err = -ENODEV;
	} else if (uartmode_users) {
		asked->pending_mask = mask;
		asked->pending_bits = bits;
	} else {
		asked->line =
			uartmode_apply(uart, mask, bits) & UARTMODE_MODE_MASK;
	}
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return err;
}

int uartmode_regs_report(unsigned int uart)
{
	struct uartmode_uart *seen = &uartmode_uarts[uart];
	unsigned long flags;
	int line = -1;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (seen->mapped && !seen->pending_mask)
		line = seen->line;
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return line;
}

/*
 * The firmware may set 0x1E9 as it likes across a suspend: after one, the
 * next access of a file with a selection writes it first.
 */
static int uartmode_pm(struct notifier_block *nb, unsigned long event,
		       void *unused)
{
	unsigned long flags;

	if (event == PM_POST_SUSPEND || event == PM_POST_HIBERNATION ||
	    event == PM_POST_RESTORE) {
		spin_lock_irqsave(&uartmode_lock, flags);
		uartmode_in_force = -1;
		spin_unlock_irqrestore(&uartmode_lock, flags);
	}
	return NOTIFY_DONE;
}

static struct notifier_block uartmode_pm_notifier = {
	.notifier_call = uartmode_pm,
};

int uartmode_regs_init(void)
{
	return register_pm_notifier(&uartmode_pm_notifier);
}

void uartmode_regs_exit(void)
{
	unregister_pm_notifier(&uartmode_pm_notifier);
}
