#!/usr/bin/env bash
# Renders export.tmpl over record.json with our engine (Google Benchmark) and, when `go` is
# installed, with the reference implementation in the same run; prints both and the ratio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target bench_template -- -j2 >/dev/null
ours=$(build/bench/bench/template/bench_template --benchmark_filter=BM_Execute$ \
  --benchmark_format=json --benchmark_min_time=2 | python3 -c \
  'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(round(b["real_time"]))')
echo "ours (Execute):      ${ours} ns/render"
if command -v go >/dev/null; then
  ref=$(cd "$here" && GO111MODULE=off go run main.go "$here")
  echo "reference (Execute): ${ref} ns/render"
  python3 -c "print('reference/ours: %.2fx' % ($ref / $ours))"
else
  echo "go not installed: reference not measured"
fi
