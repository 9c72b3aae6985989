#!/usr/bin/env bash
# Instructions per call of each qvdec benchmark and its baselines under
# callgrind: a repeatable figure beside the noisy timings of qvdec_bench.
# Counts only inside the benchmarks' once() functions, divided by their calls.
# Usage: bench/qvdec/instructions.sh <build dir>/bench/qvdec_bench
set -euo pipefail
bench=${1:?path of qvdec_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions per once() call of the benchmark matching filter $1.
per_call() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect='*::once()' \
    "$bench" --benchmark_filter="$1" --benchmark_repetitions=1 --benchmark_min_time=0.2 >/dev/null 2>&1
  # Sum the call counts of arcs into once(); callgrind names a function in
  # full once ("cfn=(7) name") and by number afterwards ("cfn=(7)").
  awk '
    /^c?fn=\(/ {
      id = $1; sub(/^c?fn=/, "", id)
      name = $0; sub(/^c?fn=\([0-9]+\) ?/, "", name)
      if (name != "") names[id] = name
      if ($0 ~ /^cfn=/) target = names[id]
      next
    }
    /^calls=/ { split($0, parts, /[= ]/); if (target ~ /::once\(\)/) calls += parts[2] }
    /^summary:/ { total = $2 }
    END { if (calls > 0) printf "%d\n", total / calls; else print 0 }
  ' "$work/out"
}

printf '%-18s %10s %10s %12s\n' case qvdec openssl opensslb64
for size in 16 64 256; do
  for kind in Encrypt Decrypt; do
    printf '%-18s %10d %10d %12d\n' "$kind/$size" "$(per_call "^${kind}_qvdec/${size}\$")" \
      "$(per_call "^${kind}_openssl/${size}\$")" "$(per_call "^${kind}_opensslb64/${size}\$")"
  done
done
printf '%-18s %10d %10d\n' "Token" "$(per_call '^Token_qvdec/real_time/threads:1$')" \
  "$(per_call '^Token_openssl/real_time/threads:1$')"
