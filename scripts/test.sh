#!/usr/bin/env bash
# Runs the whole test suite (after scripts/setup.sh has built it).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --parallel "$(nproc)"
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
