#!/usr/bin/env bash
# The test suite, count build.
set -euo pipefail
bash .ci/test.sh count
