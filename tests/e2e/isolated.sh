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
set -eu
private=$1
shift
mkdir -p "$private"
exec unshare --net --mount --propagation private -- sh -euc '
  ip link set lo up
  mount -t tmpfs -o mode=0755 qv-e2e-private "$0"
  exec "$@"' "$private" "$@"
