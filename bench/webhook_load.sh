#!/usr/bin/env bash
# Loopback load on the real webhook server: small new-message posts from wrk, a consumer draining
# the queue. Prints requests per second and latency percentiles.
# Usage: bench/webhook_load.sh [seconds] [connections] [build dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-10}"
connections="${2:-64}"
build="${3:-$root/build/default}"
server="$build/bench/webhook_bench_server"
token="bench-token"

if [ ! -x "$server" ]; then
  echo "build it first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi

# The server's own log lines (one per message) go to a scratch file, not the terminal.
log=$(mktemp)
coproc SERVER { "$server" 0 "$token" 4 2>"$log"; }
read -r port <&"${SERVER[0]}"
trap 'kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; rm -f "$log"' EXIT

wrk -t 4 -c "$connections" -d "${seconds}s" --latency -s "$root/bench/webhook_load.lua" \
  "http://127.0.0.1:${port}/bb/webhook?token=${token}"
