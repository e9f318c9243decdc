#!/usr/bin/env bash
# Memory of the stand-in service while it receives a large presigned upload.
#
#   bash bench/devservice_upload.sh BUILD_DIR [SIZE_MIB]     (default 1024 MiB)
#
# Starts orlank-devservice, signs in the demo user through the real sign-in
# endpoints, registers an agent, asks for a presigned "log" URL and uploads a
# SIZE_MIB file to it with `curl -T` on loopback. Reports the service's
# resident memory at rest and its peak (VmHWM) during the upload, the peak as
# a ratio of the upload size, and the upload time as a ratio of writing the
# same bytes to the same disk with cat.
set -euo pipefail

build=${1:?usage: bench/devservice_upload.sh BUILD_DIR [SIZE_MIB]}
size_mib=${2:-1024}
source "$(dirname "$0")/lib.sh"
bench_workdir orlank-upload-bench
bench_start_devservice "$build"
bench_sign_in
pid=$service_pid
url=$(bench_new_url log)

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/payload"
rest_rss=$(bench_proc_kib "$pid" VmRSS)
rest_hwm=$(bench_proc_kib "$pid" VmHWM)

t0=$(date +%s.%N)
status=$(curl -s -o /dev/null -w '%{http_code}' -T "$work/payload" -H 'Content-Type: text/plain' "$url")
t1=$(date +%s.%N)
peak_hwm=$(bench_proc_kib "$pid" VmHWM)
after_rss=$(bench_proc_kib "$pid" VmRSS)
stored=$(find "$work/data/storage" -type f -name '*agent.log' -printf '%s\n' | head -1)

t2=$(date +%s.%N)
cat "$work/payload" >"$work/data/copy" && sync -f "$work/data/copy" 2>/dev/null || true
t3=$(date +%s.%N)

python3 - "$size_mib" "$status" "$stored" "$rest_rss" "$rest_hwm" "$peak_hwm" "$after_rss" "$t0" "$t1" "$t2" "$t3" <<'EOF'
import sys
size_mib, status, stored = int(sys.argv[1]), sys.argv[2], int(sys.argv[3] or 0)
rest_rss, rest_hwm, peak, after = (int(x) for x in sys.argv[4:8])
t0, t1, t2, t3 = (float(x) for x in sys.argv[8:12])
size_kib = size_mib * 1024
print(f"upload of {size_mib} MiB with curl -T: HTTP {status}, stored {stored} bytes")
print(f"service RSS at rest           {rest_rss/1024:8.1f} MiB (peak so far {rest_hwm/1024:.1f} MiB)")
print(f"service peak RSS (VmHWM)      {peak/1024:8.1f} MiB   = {peak/size_kib:.4f} x upload size")
print(f"peak growth over rest         {(peak-rest_hwm)/1024:8.1f} MiB   = {(peak-rest_hwm)/size_kib:.4f} x upload size")
print(f"service RSS after upload      {after/1024:8.1f} MiB")
print(f"upload time / cat to same disk {(t1-t0)/max(t3-t2,1e-9):7.2f}  ({t1-t0:.2f} s vs {t3-t2:.2f} s)")
EOF
