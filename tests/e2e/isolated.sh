#!/bin/sh
# isolated.sh PRIVATE_DIR COMMAND [ARG...]: runs COMMAND in a network and a
# mount namespace of its own (needs root).
#
# The network namespace has a loopback interface of its own, so tests of a
# program whose test-server addresses and port are compiled in can run at the
# same time, each with its own server on the same addresses; X servers and
# session buses started inside it listen on abstract sockets that no other
# test sees. PRIVATE_DIR (the folder of the certificate file that the
# program's test build trusts, written by each test) becomes an empty tmpfs
# seen by this test alone.
#
# Every test's X server then takes display :0 (display numbers are found free
# by their abstract sockets, which no longer meet), so what an X server keeps
# on disk under its display number (the socket folder, the compiled keymap)
# gets a private tmpfs too: side by side, two servers would otherwise write
# the same keymap file, and one fails to start its keyboard.
set -eu
private=$1
shift
mkdir -p "$private"
mkdir -p /tmp/.X11-unix /var/lib/xkb
exec unshare --net --mount --propagation private -- sh -euc '
  ip link set lo up
  mount -t tmpfs -o mode=0755 qv-e2e-private "$0"
  mount -t tmpfs -o mode=1777 qv-e2e-x11 /tmp/.X11-unix
  mount -t tmpfs -o mode=0755 qv-e2e-xkb /var/lib/xkb
  exec "$@"' "$private" "$@"
