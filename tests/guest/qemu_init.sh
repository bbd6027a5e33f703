#!/bin/sh
# /init of the QEMU guest's initramfs: bring up virtio-net with a static address (the daemon
# offers no DHCP), resolve a name and fetch a page through the daemon, print the results on the
# serial console, power off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci failover \
         net_failover virtio_net; do
  insmod "/modules/$m.ko" 2>/dev/null
done
ip link set lo up
ip link set eth0 up
ip addr add 10.211.0.2/24 dev eth0
ip route add default via 10.211.0.1
echo "nameserver 10.211.0.1" > /etc/resolv.conf
echo "guest: resolving"
nslookup example.com 10.211.0.1 2>&1 | sed 's/^/guest-dns: /'
echo "guest: fetching"
# busybox is static, and its wget crashes in the C library's name service switch even for an
# address: the request goes out by hand through nc, to the address the lookup above gave.
addr=$(nslookup example.com 10.211.0.1 | awk '/^Address: /{print $2; exit}')
printf 'GET / HTTP/1.0\r\nHost: example.com\r\n\r\n' | nc -w 10 "$addr" 80 2>&1 |
  sed 's/^/guest-page: /'
echo "guest: nc status $?"
echo "guest: done"
poweroff -f
