#!/bin/sh
# /init of the kernel test machine: the file systems, the USB and FTDI serial drivers of Debian's
# own kernel, then the rows. Its last line is "vm: rows ended with exit code N".
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o mode=1777 tmp /tmp
mount -t tmpfs -o mode=0755 run /run
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$module.ko || echo "vm: insmod $module failed"
done
export HOME=/root XDG_STATE_HOME=/tmp/state TMPDIR=/tmp
echo "vm: machine up, $(cut -d' ' -f1 /proc/uptime) s"
/bin/vm_guest_rows --gtest_color=no
echo "vm: rows ended with exit code $?"
sync
poweroff -f
