#!/usr/bin/env bash
# The test suite, Release build: README's test command.
set -euo pipefail
bash .ci/test.sh
