#!/usr/bin/env bash
# Runs a credential-store test binary against a real Secret Service on a private bus with a
# throwaway keyring, so the developer's own keyring is never touched.
# Usage: wrapper.sh <test-binary> [gtest arguments…]
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <test-binary> [arguments...]" >&2
  exit 2
fi

exec bash "$(dirname "$0")/../support/with-keyring.sh" env VESSARO_TEST_SECRET_SERVICE=1 "$@"
