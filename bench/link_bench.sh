#!/usr/bin/env bash
# The agent's whole extract of a folder of several parts against `curl -T` of
# one file of the same size, over the same emulated office link, in one run;
# and the time the link waits between one part's last byte and the next
# part's first byte.
#
#   bash bench/link_bench.sh BUILD_DIR
#
# The link: the receiver (bench/link_receiver.py) runs in a network namespace
# of its own, behind a veth pair shaped by tbf to the rate on both ends. Where
# the kernel cannot do that (no namespaces, no tbf, not root) the receiver runs
# on loopback and paces its own reads to the rate instead. The kernel here has
# no netem, so the round trip is the receiver's: every answer waits it out.
# The output says which link ran. The receiver answers as soon as a body has
# arrived and keeps nothing, so the figures are the sender's, not a checker's.
#
# The agent side is orlank-bench-extract with a small part size, each part
# sent to the receiver in place of the stand-in's storage (the stand-in still
# hands out one presigned URL per part, on loopback). The anchor is one
# presigned URL of the same kind, then curl -T of a file the size of all the
# agent's parts together. Rates: bytes / wall time from start to the last
# answer ("whole": the agent's includes packing its first part), and bytes /
# time from the receiver's first byte to its last ("on the link").
#
# Environment (all optional):
#   BENCH_SEED=42
#   BENCH_LINK_MB=256          size of the generated mixed folder (MiB)
#   BENCH_LINK_PART_MB=40      the agent's part size (MiB)
#   BENCH_LINK_RATE_MBIT=100   the link's rate
#   BENCH_LINK_RTT_MS=40       its round trip
#   BENCH_LINK_RUNS=3          rounds; each runs both sides once, in turn (median)
#   BENCH_LINK_LOG=FILE        keep the receiver's log there (one line a body:
#                              first_ns last_ns bytes path)
#   BENCH_LINK_PACE=1          the receiver paces its reads even where the
#                              kernel could shape the link
set -euo pipefail

build=${1:?usage: bench/link_bench.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
seed=${BENCH_SEED:-42}
mb=${BENCH_LINK_MB:-256}
part_mb=${BENCH_LINK_PART_MB:-40}
rate_mbit=${BENCH_LINK_RATE_MBIT:-100}
rtt_ms=${BENCH_LINK_RTT_MS:-40}
runs=${BENCH_LINK_RUNS:-3}
tree=$build/bench-link-s$seed-m$mb
gen=$build/bench/orlank-bench-gentree
bin=$build/bench/orlank-bench-extract
source "$here/lib.sh"
bench_need "$gen" "$bin"
folder="Client Link"
bench_mixed_tree "$tree" "$folder" "$seed" "$mb"
bench_workdir orlank-link-bench

# The link's pieces, removed on exit before the scratch folder.
ns="orlank-link-$$"
veth="olk$$"
rx_pid=""
link_cleanup() {
  if [ -n "$rx_pid" ]; then kill -TERM "$rx_pid" 2>/dev/null || true; wait "$rx_pid" 2>/dev/null || true; rx_pid=""; fi
  ip link del "${veth}a" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap 'link_cleanup; bench_cleanup' EXIT

bench_start_devservice "$build"
bench_sign_in
mkdir -p "$work/parts"

# Kernel shaping if the machine offers it.
net=10.77.$(($$ % 250)).
shape() {
  command -v ip >/dev/null && command -v tc >/dev/null || return 1
  ip netns add "$ns" 2>/dev/null || return 1
  ip link add "${veth}a" type veth peer name "${veth}b" &&
    ip link set "${veth}b" netns "$ns" &&
    ip addr add "${net}1/24" dev "${veth}a" && ip link set "${veth}a" up &&
    ip -n "$ns" addr add "${net}2/24" dev "${veth}b" && ip -n "$ns" link set "${veth}b" up &&
    ip -n "$ns" link set lo up &&
    tc qdisc add dev "${veth}a" root tbf rate "${rate_mbit}mbit" burst 128kb latency 100ms &&
    tc -n "$ns" qdisc add dev "${veth}b" root tbf rate "${rate_mbit}mbit" burst 128kb latency 100ms
} 2>/dev/null

log=$work/receiver.log
: >"$log"
if [ "${BENCH_LINK_PACE:-}" != 1 ] && shape; then
  mode="kernel shaping: tbf ${rate_mbit} Mbit/s each way on a veth pair into a network namespace; the ${rtt_ms} ms round trip added by the receiver (no netem here)"
  addr=${net}2
  ip netns exec "$ns" python3 "$here/link_receiver.py" --bind "$addr" --log "$log" --ready "$work/rx.port" \
    --rtt-ms "$rtt_ms" 2>"$work/rx.err" &
else
  link_cleanup
  mode="receiver pacing: the receiver reads at ${rate_mbit} Mbit/s on loopback and adds the ${rtt_ms} ms round trip (no kernel shaping here)"
  addr=127.0.0.1
  python3 "$here/link_receiver.py" --bind "$addr" --log "$log" --ready "$work/rx.port" \
    --rate-bps "$((rate_mbit * 1000000))" --rtt-ms "$rtt_ms" 2>"$work/rx.err" &
fi
rx_pid=$!
for _ in $(seq 100); do [ -s "$work/rx.port" ] && break; sleep 0.1; done
[ -s "$work/rx.port" ] || { echo "the link receiver did not start: $(cat "$work/rx.err")" >&2; exit 1; }
origin="http://$addr:$(cat "$work/rx.port")"

# The receiver's log lines from line $1 on:
# "parts bytes link_ns gap_median_ms gap_max_ms gaps_in_order_ms,...".
link_stats() {
  tail -n "+$1" "$log" | python3 -c '
import sys
rows = [tuple(map(int, l.split()[:3])) for l in sys.stdin if l.strip()]
rows.sort()
seq = [(b[0] - a[1]) / 1e6 for a, b in zip(rows, rows[1:])]
gaps = sorted(seq)
med = gaps[(len(gaps) - 1) // 2] if gaps else 0
print(len(rows), sum(r[2] for r in rows), rows[-1][1] - rows[0][0], f"{med:.1f}", f"{max(gaps, default=0):.1f}",
      ",".join(f"{g:.0f}" for g in seq) or "-")'
}
lines() { wc -l <"$log"; }

# One agent extract across the link: "ms parts bytes link_ns gap_med gap_max gaps".
run_agent() {
  local from out
  from=$(($(lines) + 1))
  out=$(ORLANK_BENCH_TOKEN=$access "$bin" --source "$tree" --folder "$folder" --base "$base" --agent "$agent" \
    --temp "$work/parts" --part-bytes "$((part_mb << 20))" --put-origin "$origin" 2>"$work/agent.log") ||
    { echo "agent extract failed: $out" >&2; tail -20 "$work/agent.log" >&2; exit 1; }
  local stats
  stats=$(link_stats "$from")
  read -r n bytes link_ns gmed gmax gaps <<<"$stats"
  [ "$n" = "$(bench_kv "$out" parts)" ] || { echo "the receiver took $n parts of $(bench_kv "$out" parts)" >&2; exit 1; }
  echo "$(bench_kv "$out" ms) $n $bytes $link_ns $gmed $gmax $gaps"
}

# One presigned URL, then curl -T of $1 across the link: "ms link_ns".
run_curl() {
  local from t0 t1 url status
  from=$(($(lines) + 1))
  t0=$(bench_now_ns)
  url=$(bench_new_url package)
  url="$origin/${url#*://*/}"
  status=$(curl -s -o /dev/null -w '%{http_code}' -T "$1" -H 'Content-Type: application/zip' "$url")
  t1=$(bench_now_ns)
  [ "$status" = 200 ] || { echo "curl upload answered $status" >&2; exit 1; }
  local stats
  stats=$(link_stats "$from")
  read -r _ _ link_ns _ _ _ <<<"$stats"
  echo "$(((t1 - t0) / 1000000)) $link_ns"
}

files=$(find "$tree/$folder" -type f | wc -l)
in_bytes=$(find "$tree/$folder" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}')
find "$tree/$folder" -type f -exec cat {} + >/dev/null

declare -A vals
round_gaps=()
file=""
for ((r = 0; r < runs; r++)); do
  line=$(run_agent)
  read -r ms parts bytes link_ns gmed gmax gaps <<<"$line"
  vals[a_ms]+="$ms "; vals[a_link]+="$link_ns "; vals[gmed]+="$gmed "; vals[gmax]+="$gmax "
  round_gaps+=("$gaps")
  if [ -z "$file" ]; then
    # The anchor's file: as many bytes as the agent's parts, of data that
    # does not compress (what a zip part mostly is).
    file=$work/one.zip
    head -c "$bytes" /dev/urandom >"$file"
    cbytes=$bytes
  fi
  line=$(run_curl "$file")
  read -r ms link_ns <<<"$line"
  vals[c_ms]+="$ms "; vals[c_link]+="$link_ns "
done
[ -z "${BENCH_LINK_LOG:-}" ] || cp "$log" "$BENCH_LINK_LOG"
m() { echo "${vals[$1]}" | bench_median; }
max() { echo "${vals[$1]}" | tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }

echo
echo "over an emulated office link: $mode"
echo "folder: $files files, $((in_bytes >> 20)) MiB (BENCH_LINK_MB=$mb, seed $seed); parts of $part_mb MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); median of $runs round(s), warm cache"
printf '%-28s %16s %9s %14s %16s\n' side "bytes uploaded" "wall (s)" "whole MB/s" "on the link MB/s"
awk -v p="$parts" -v b="$bytes" -v t="$(m a_ms)" -v l="$(m a_link)" 'BEGIN {
  printf "%-28s %16.0f %9.2f %14.2f %16.2f\n", "agent extract (" p " parts)", b, t / 1000, b / t / 1000, b / l * 1000 }'
awk -v b="$cbytes" -v t="$(m c_ms)" -v l="$(m c_link)" 'BEGIN {
  printf "%-28s %16.0f %9.2f %14.2f %16.2f\n", "curl -T (one file)", b, t / 1000, b / t / 1000, b / l * 1000 }'
awk -v b="$bytes" -v cb="$cbytes" -v at="$(m a_ms)" -v ct="$(m c_ms)" -v al="$(m a_link)" -v cl="$(m c_link)" 'BEGIN {
  printf "rate ratio agent / curl -T: whole %.3f, on the link %.3f (target >= 0.95)\n", (b / at) / (cb / ct), (b / al) / (cb / cl) }'
echo "gap from one part's last byte to the next one's first, as the receiver sees it:" \
  "median $(m gmed) ms, max $(max gmax) ms (median of each round's median; the largest of any round;" \
  "the round trip alone is $rtt_ms ms)"
for ((r = 0; r < runs; r++)); do echo "  round $((r + 1)), part to part (ms): ${round_gaps[r]}"; done
