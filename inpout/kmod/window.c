// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the configuration registers of the on-board UARTs, I/O ports
 * 0x1E9 to 0x1EB, as /dev/uartmode, one byte at the offset of its port.
 *
 * The node's group may set up the line modes: without CAP_SYS_RAWIO, or
 * under lockdown even with it, a file may select any device and function
 * in 0x1E9 and change the mode and flow bits of 0x1EA at function 0 of
 * UART 1 or 2; the address bits, the other functions and 0x1EB are root's.
 * The register block (regs.c) makes the accesses and says which UART's
 * mode the serial core must be told of, which the RS-485 binding (rs485.c)
 * then tells it.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/fs.h>
#include <linux/ioport.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/security.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "regs.h"
#include "uartmode.h"

#define UARTMODE_END (UARTMODE_FIRST_PORT + UARTMODE_PORTS)

/* What each open file of /dev/uartmode keeps. */
struct uartmode_file {
	int selection; /* its last 0x1E9 written, -1 none: the register's */
	bool rawio; /* CAP_SYS_RAWIO when it was opened, as for /dev/port */
};

/* Checks one access; the port to use, or a negative errno. */
static int uartmode_port(size_t count, loff_t pos)
{
	if (count != 1)
		return -EINVAL;
	if (pos < UARTMODE_FIRST_PORT || pos >= UARTMODE_END)
		return -ENXIO;
	return (int)pos;
}

static ssize_t uartmode_read(struct file *file, char __user *buf, size_t count,
			     loff_t *ppos)
{
	struct uartmode_file *own = file->private_data;
	int port = uartmode_port(count, *ppos);
	u8 value;

	if (port < 0)
		return port;
	uartmode_rs485_resync(uartmode_regs_access(&own->selection, port,
						   &value, false, false));
	if (put_user(value, (u8 __user *)buf))
		return -EFAULT;
	*ppos = port + 1;
	return 1;
}

static ssize_t uartmode_write(struct file *file, const char __user *buf,
			      size_t count, loff_t *ppos)
{
	struct uartmode_file *own = file->private_data;
	int port = uartmode_port(count, *ppos);
	bool root;
	int done;
	u8 value;

	if (port < 0)
		return port;
	if (get_user(value, (const u8 __user *)buf))
		return -EFAULT;
	/*
	 * Root's rights, as through /dev/port: the opener's capability, and
	 * lockdown as it is now, asked before the lock (the LSM may log).
	 */
	root = own->rawio && !security_locked_down(LOCKDOWN_IOPORT);
	done = uartmode_regs_access(&own->selection, port, &value, true, root);
	if (done < 0)
		return done;
	uartmode_rs485_resync(done);
	*ppos = port + 1;
	return 1;
}

static loff_t uartmode_llseek(struct file *file, loff_t offset, int whence)
{
	return fixed_size_llseek(file, offset, whence, UARTMODE_END);
}

static int uartmode_open(struct inode *inode, struct file *file)
{
	struct uartmode_file *own = kmalloc(sizeof(*own), GFP_KERNEL);

	if (!own)
		return -ENOMEM;
	own->selection = -1;
	own->rawio = file_ns_capable(file, &init_user_ns, CAP_SYS_RAWIO);
	file->private_data = own;
	uartmode_regs_open();
	return 0;
}

/* The last close sets the modes that TIOCSRS485 asked for meanwhile. */
static int uartmode_release(struct inode *inode, struct file *file)
{
	unsigned int applied = uartmode_regs_close();

	kfree(file->private_data);
	uartmode_rs485_resync(applied);
	return 0;
}

static const struct file_operations uartmode_fops = {
	.owner = THIS_MODULE,
	.llseek = uartmode_llseek,
	.read = uartmode_read,
	.write = uartmode_write,
	.open = uartmode_open,
	.release = uartmode_release,
};

static struct miscdevice uartmode_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "uartmode",
	.fops = &uartmode_fops,
};

static int __init uartmode_init(void)
{
	int err;

	if (!request_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS, "uartmode")) {
		pr_err("I/O ports 0x%X-0x%X are already claimed; /proc/ioports shows by whom\n",
		       UARTMODE_FIRST_PORT, UARTMODE_END - 1);
		return -EBUSY;
	}
	err = uartmode_regs_init();
	if (err) {
		pr_err("cannot follow suspends: error %d\n", err);
		release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
		return err;
	}
	/* Bound before any file can be open, which the binding relies on. */
	uartmode_rs485_init();
	err = misc_register(&uartmode_device);
	if (err) {
		pr_err("cannot register /dev/uartmode: error %d\n", err);
		uartmode_rs485_exit();
		uartmode_regs_exit();
		release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
		return err;
	}
	return 0;
}

/*
 * Leaves the board's modes as they are: what an application set stays set
 * until something sets it again.
 */
static void __exit uartmode_exit(void)
{
	misc_deregister(&uartmode_device);
	uartmode_rs485_exit();
	uartmode_regs_exit();
	release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
}

module_init(uartmode_init);
module_exit(uartmode_exit);

MODULE_DESCRIPTION("On-board UART ports 0x1E9-0x1EB and their RS-485 modes");
MODULE_AUTHOR("The uartmode developers");
MODULE_LICENSE("Dual MIT/GPL");
