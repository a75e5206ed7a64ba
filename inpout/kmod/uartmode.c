// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the three configuration registers of the on-board UARTs of x86
 * industrial PCs, I/O ports 0x1E9 to 0x1EB, as the character device
 * /dev/uartmode.
 *
 * Under lockdown (Secure Boot) the kernel refuses /dev/port even to root;
 * a driver that claims the ports is what it still permits.  The node's
 * owner, group and mode, set by the package's udev rule, are the only
 * gate: the driver checks no capability, so that the members of a group
 * can set up the UARTs without root.
 *
 * The file offset is the port number, as with /dev/port:
 *  - a read or write of exactly one byte at offset 0x1E9, 0x1EA or 0x1EB
 *    does one inb or outb on that port, advances the offset by one and
 *    returns 1;
 *  - any other count, zero included, fails with EINVAL, and any other
 *    offset with ENXIO; neither touches a port;
 *  - a write's byte is fetched before the port is written, so a bad
 *    buffer (EFAULT) writes nothing; a read's port is read before its
 *    byte is stored, so a bad buffer still costs one inb;
 *  - lseek works as on a file of 0x1EC bytes, so pread and pwrite can
 *    name a port directly.
 *
 * Nothing is kept per open file and each access is one instruction, so
 * any number of openers may use the device at once.  A sequence of
 * accesses (select a UART in 0x1E9, then reach its bank at 0x1EA) is not
 * made atomic here: that is for the programs to agree on.
 *
 * The module has no alias and no device table: it is never loaded on its
 * own, only by modprobe or by the package's modules-load.d entry.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/fs.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

#define UARTMODE_FIRST_PORT 0x1e9
#define UARTMODE_PORTS 3
#define UARTMODE_END (UARTMODE_FIRST_PORT + UARTMODE_PORTS)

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
	int port = uartmode_port(count, *ppos);
	u8 value;

	if (port < 0)
		return port;
	value = inb((u16)port);
	if (put_user(value, (u8 __user *)buf))
		return -EFAULT;
	*ppos = port + 1;
	return 1;
}

static ssize_t uartmode_write(struct file *file, const char __user *buf,
			      size_t count, loff_t *ppos)
{
	int port = uartmode_port(count, *ppos);
	u8 value;

	if (port < 0)
		return port;
	if (get_user(value, (const u8 __user *)buf))
		return -EFAULT;
	outb(value, (u16)port);
	*ppos = port + 1;
	return 1;
}

static loff_t uartmode_llseek(struct file *file, loff_t offset, int whence)
{
	return fixed_size_llseek(file, offset, whence, UARTMODE_END);
}

static const struct file_operations uartmode_fops = {
	.owner = THIS_MODULE,
	.llseek = uartmode_llseek,
	.read = uartmode_read,
	.write = uartmode_write,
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
	err = misc_register(&uartmode_device);
	if (err) {
		pr_err("cannot register /dev/uartmode: error %d\n", err);
		release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
		return err;
	}
	return 0;
}

static void __exit uartmode_exit(void)
{
	misc_deregister(&uartmode_device);
	release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
}

module_init(uartmode_init);
module_exit(uartmode_exit);

MODULE_DESCRIPTION("On-board UART configuration ports 0x1E9-0x1EB");
MODULE_AUTHOR("The uartmode developers");
MODULE_LICENSE("Dual MIT/GPL");
