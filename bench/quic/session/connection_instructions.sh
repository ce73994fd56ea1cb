#!/usr/bin/env bash
# Instructions of the in-memory connection pair moving a bulk transfer client
# -> server at 1252-byte packets, counted by callgrind over the transfer alone
# (set-up and exit left out), with AES-GCM and with the null cipher at level 0:
# instructions per data packet and per MB delivered, and the top functions.
# Run by hand; CI only smoke-runs the benchmark binary.
# Usage: bench/quic/session/connection_instructions.sh [build-dir] [megabytes]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${1:-$root/build}"
mb="${2:-16}"
bin="$build/bench/quic/session/quic_connection_bench"
if [[ ! -x "$bin" ]]; then
  echo "no $bin: build the target quic_connection_bench first" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bytes=$((mb * 1048576))
for cipher in AESG NULN; do
  flag=()
  [[ "$cipher" == NULN ]] && flag=(--nuln)
  valgrind --tool=callgrind --callgrind-out-file="$work/$cipher.out" --collect-atstart=no \
    --toggle-collect='*RunInMemoryTransfer*' "$bin" --profile-transfer="$bytes" "${flag[@]}" \
    >"$work/$cipher.txt" 2>"$work/$cipher.log" || { cat "$work/$cipher.log" >&2; exit 1; }
  packets="$(sed -n 's/.*data_packets=\([0-9]*\).*/\1/p' "$work/$cipher.txt")"
  total="$(callgrind_annotate "$work/$cipher.out" | awk '/PROGRAM TOTALS/ && !seen { gsub(",", "", $1); print $1; seen = 1 }')"
  if [[ -z "$packets" || -z "$total" || "$packets" -eq 0 ]]; then
    echo "$cipher: no result (see the callgrind log)" >&2
    cat "$work/$cipher.log" >&2
    exit 1
  fi
  echo "== $cipher: $mb MB in $packets data packets, $total instructions"
  echo "   per packet: $((total / packets))   per MB: $((total / mb))"
  echo "   top functions (self instructions):"
  callgrind_annotate --inclusive=no "$work/$cipher.out" 2>/dev/null |
    awk '/^-+$/ { rule++; next }
         rule >= 5 && $1 ~ /^[0-9,]+$/ && shown < 15 { shown++; print "   " $0 }'
  echo "   top functions of the engine (framer, ciphers, packet managers, connection):"
  callgrind_annotate --inclusive=no "$work/$cipher.out" 2>/dev/null |
    awk '/^-+$/ { rule++; next }
         rule >= 5 && $1 ~ /^[0-9,]+$/ && /net::/ && !/net::test::/ && shown < 15 {
           shown++; print "   " $0 }'
done
