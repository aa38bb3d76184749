#!/bin/sh
# Runs the reference peers' data-channel figures and the rtc benchmark in one network namespace
# (Chromium gathers no candidates on loopback alone). Needs root for unshare.
# Usage: bench/rtc_peers_bench.sh [path/to/rtc_bench]
set -e
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -n sh -c "
  ip link set lo up &&
  ip link add cvn0 type veth peer name cvn1 &&
  ip addr add 10.77.0.1/24 dev cvn0 && ip addr add 10.77.0.2/24 dev cvn1 &&
  ip link set cvn0 up && ip link set cvn1 up &&
  ip route add default via 10.77.0.2 dev cvn0 &&
  /usr/bin/python3 '$here/rtc_peers_bench.py' &&
  if [ -n '$1' ]; then RTC_BENCH_CHROMIUM=1 '$1'; fi"
