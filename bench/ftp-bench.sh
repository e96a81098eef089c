#!/usr/bin/env bash
# bench/ftp-bench.sh [BUILD_DIR] [MB]: uploads MB (default 500) MiB of random bytes to
# pyftpdlib and pure-ftpd on 127.0.0.1, three rounds each with our client (bench/ftp/ftp-upload)
# and with `curl --ftp-port - -T` (active mode), and prints the medians side by side.
# Our client also runs with one 1460-byte block per event-loop turn, for comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mb=${2:-500}
tool=$build/bench/ftp/ftp-upload
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target ftp-upload)" >&2; exit 1; }
work=$(mktemp -d /tmp/norvex-ftp-bench.XXXXXX)
state=$work/servers
trap 'tests/servers/ftp-stop.sh "$state" >/dev/null; rm -rf "$work"' EXIT
tests/servers/ftp-start.sh "$state" >/dev/null
# shellcheck disable=SC1091
. "$state/servers.env"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$work/payload.bin"

median() { sort -n | sed -n 2p; }
now() { date +%s.%N; }
# Both clients are timed as whole processes (login, upload, logout).
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
run_ours() { # port root handover
  local a b
  a=$(now)
  "$tool" 127.0.0.1 "$1" "$FTP_USER" "$FTP_PASSWORD" "$work/payload.bin" ours.bin "$3" >/dev/null
  b=$(now)
  cmp -s "$work/payload.bin" "$2/ours.bin" || { echo "ours: stored file differs" >&2; exit 1; }
  rm -f "$2/ours.bin"
  elapsed "$a" "$b"
}
run_curl() { # port root
  local a b
  a=$(now)
  curl -s -S --ftp-port - -T "$work/payload.bin" \
    "ftp://$FTP_USER:$FTP_PASSWORD@127.0.0.1:$1/curl.bin"
  b=$(now)
  cmp -s "$work/payload.bin" "$2/curl.bin" || { echo "curl: stored file differs" >&2; exit 1; }
  rm -f "$2/curl.bin"
  elapsed "$a" "$b"
}

# Rounds alternate between the clients so that a change in machine load hits all alike.
clients=("norvex (256 KiB per turn)" "norvex (1460 B per turn)" "curl --ftp-port - -T")
printf '%-10s %-28s %8s %8s %8s %10s %10s\n' server client round1 round2 round3 median MB/s
for server in pyftpdlib pure-ftpd; do
  if [ $server = pyftpdlib ]; then port=$PYFTPD_PORT root=$PYFTPD_ROOT; else port=$PUREFTPD_PORT root=$PUREFTPD_ROOT; fi
  declare -A times=()
  for _ in 1 2 3; do
    times[0]+="$(run_ours "$port" "$root" 262144) "
    times[1]+="$(run_ours "$port" "$root" 1460) "
    times[2]+="$(run_curl "$port" "$root") "
  done
  for i in 0 1 2; do
    read -r -a t <<<"${times[$i]}"
    med=$(printf '%s\n' "${t[@]}" | median)
    rate=$(awk -v mb="$mb" -v t="$med" 'BEGIN { printf "%.0f", mb * 1.048576 / t }')
    printf '%-10s %-28s %8s %8s %8s %10s %10s\n' $server "${clients[$i]}" "${t[@]}" "$med" "$rate"
  done
  unset times
done
