#!/bin/sh
# The data-channel figures of the reference peers (aiortc to aiortc, Chromium to Chromium) and of
# rtc (to itself and to Chromium), in one run and one network namespace (Chromium gathers no
# candidates on loopback alone). Needs root for unshare.
# Usage: bench/rtc_peers_bench.sh [path/to/rtc_bench [benchmark options]]
#   (default: build/rtc/rtc_bench, built by `cmake --build build --target rtc_bench`)
set -e
here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/rtc/rtc_bench}
[ $# -gt 0 ] && shift
if [ ! -x "$bench" ]; then
  echo "no rtc benchmark at $bench (cmake --build build --target rtc_bench)" >&2
  exit 1
fi
export RTC_BENCH="$bench" RTC_BENCH_HERE="$here"
exec unshare -n sh -c '
  set -e
  ip link set lo up
  ip link add cvn0 type veth peer name cvn1
  ip addr add 10.77.0.1/24 dev cvn0 && ip addr add 10.77.0.2/24 dev cvn1
  ip link set cvn0 up && ip link set cvn1 up
  ip route add default via 10.77.0.2 dev cvn0
  /usr/bin/python3 "$RTC_BENCH_HERE/rtc_peers_bench.py"
  RTC_BENCH_CHROMIUM=1 "$RTC_BENCH" "$@"' sh "$@"
