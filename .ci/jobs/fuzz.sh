#!/usr/bin/env bash
# Every fuzz target for a short fixed time, side by side, so that a fault in a
# parser or a codec path shows on the next run (a longer run before a release:
# tools/fuzz.sh).
set -euo pipefail
FUZZ_BUILD=build-ci-fuzz FUZZ_PARALLEL=1 FUZZ_WERROR=ON bash tools/fuzz.sh "${LARK_CI_FUZZ_SECONDS:-45}"
