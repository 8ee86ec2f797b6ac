#!/usr/bin/env bash
# The test suite, asan build.
set -euo pipefail
bash .ci/test.sh asan
