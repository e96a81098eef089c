#!/usr/bin/env bash
# bench/ftp-bench.sh [BUILD_DIR] [MB]: uploads MB (default 500) MiB of random bytes to
# pyftpdlib and pure-ftpd on 127.0.0.1, three rounds each with our client (bench/ftp/ftp-upload)
# and with `curl --ftp-port - -T` (active mode), and prints the medians side by side.
# Our client also runs with one 1460-byte block per event-loop turn, for comparison.
# Then passive mode (pyftpdlib, pure-ftpd) and explicit TLS, passive (vsftpd and pure-ftpd
# requiring TLS), against `curl --ftp-pasv` and `curl --ssl-reqd --ftp-pasv -k` on the same
# file and server, with the ratio curl's median / ours (above 1: we are faster).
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
run_ours() { # port root handover [mode tls]
  local a b
  a=$(now)
  NORVEX_FTP_MODE=${4:-active} NORVEX_FTP_TLS=${5:-0} NORVEX_FTP_CERTS=$work/known_certs \
    "$tool" 127.0.0.1 "$1" "$FTP_USER" "$FTP_PASSWORD" "$work/payload.bin" ours.bin "$3" >/dev/null
  b=$(now)
  cmp -s "$work/payload.bin" "$2/ours.bin" || { echo "ours: stored file differs" >&2; exit 1; }
  rm -f "$2/ours.bin"
  elapsed "$a" "$b"
}
run_curl() { # port root [curl options]
  local a b
  a=$(now)
  curl -s -S ${3:---ftp-port -} -T "$work/payload.bin" \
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

# Passive and TLS: ours and curl in turn on each server, the ratio from the same run.
echo
printf '%-14s %-9s %8s %8s %8s %8s %7s\n' server mode ours MB/s curl MB/s ratio
cases=(
  "pyftpdlib passive $PYFTPD_PORT $PYFTPD_ROOT"
  "pure-ftpd passive $PUREFTPD_PORT $PUREFTPD_ROOT"
  "vsftpd-tls ftps $FTPS_VSFTPD_PORT $FTPS_VSFTPD_ROOT"
  "pure-ftpd-tls ftps $FTPS_PURE_PORT $FTPS_PURE_ROOT"
)
for c in "${cases[@]}"; do
  read -r server mode port root <<<"$c"
  tls=0 copts=--ftp-pasv
  [ "$mode" = ftps ] && tls=1 copts="--ssl-reqd --ftp-pasv -k"
  ours=() theirs=()
  for _ in 1 2 3; do
    ours+=("$(run_ours "$port" "$root" 262144 passive $tls)")
    theirs+=("$(run_curl "$port" "$root" "$copts")")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  awk -v s="$server" -v m="$mode" -v o="$o" -v t="$t" -v mb="$mb" 'BEGIN {
    printf "%-14s %-9s %8.3f %8.0f %8.3f %8.0f %7.2f\n", s, m, o, mb * 1.048576 / o, t, mb * 1.048576 / t, t / o }'
done
