#!/bin/sh
# Host-certificate issuing (reuse and new pair) against bare OpenSSL doing the least of the same
# work. Usage: bench/tls_issue.sh [BUILD_DIR] [ROUNDS]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target tls_issue_bench -j 3 >/dev/null
exec "$build/bench/tls_issue_bench" "${2:-200}"
