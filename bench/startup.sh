#!/usr/bin/env bash
# Start-up time of commands that need no network, against a C hello-world,
# in one hyperfine run so the ratios are comparable. Run after ./scripts/build.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <stdio.h>\nint main(void){puts("hello");return 0;}\n' > "$work/hello.c"
cc -O2 -o "$work/hello" "$work/hello.c"
export HOME="$work"
hyperfine -N --warmup 50 --runs "${RUNS:-1000}" \
  "$work/hello" \
  "build/lumora version" \
  "build/lumora --help" \
  "build/lumora run seedance_2_0 --dry-run --param prompt=x" \
  "build/lumora completion bash"
