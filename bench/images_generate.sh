#!/usr/bin/env bash
# Feeds `images generate` a proxy answer of about 50 MB of Base64 from a local
# server and reports wall time and peak memory for each output form.
# Usage: bench/images_generate.sh [megabytes]   (run after ./scripts/build)
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes="${1:-50}"
build/bench/image_proxy_server "$megabytes" > build/bench/server.port &
server_pid=$!
home="$(mktemp -d)"
cleanup() { kill "$server_pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s build/bench/server.port ] && break; sleep 0.1; done
port="$(head -n1 build/bench/server.port)"
mkdir -p "$home/.config/lumora"
printf 'api_key: bench-key\n' > "$home/.config/lumora/config.yml"

echo "payload: ${megabytes} MiB of Base64"
for output in json summary url; do
  flag=()
  [ "$output" != summary ] && flag=(--output "$output")
  env -i PATH="$PATH" HOME="$home" LUMORA_NO_KEYCHAIN=1 \
    LUMORA_VASKIR_PROXY_URL="http://127.0.0.1:$port" \
    /usr/bin/time -v build/lumora images generate --prompt "a blue cat" "${flag[@]}" \
    > "$home/out" 2> "$home/time"
  wall="$(grep 'Elapsed (wall clock)' "$home/time" | awk '{print $NF}')"
  rss="$(grep 'Maximum resident set size' "$home/time" | awk '{print $NF}')"
  printf '%-8s wall %s  peak RSS %d MiB  stdout %d bytes\n' "$output" "$wall" $((rss / 1024)) \
    "$(stat -c %s "$home/out")"
done
