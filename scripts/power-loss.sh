#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The power-loss test's longer run: recordings of FRAMES frames (default
# 400000, 1.6 MB, whose writes a cut may tear at some 400 places) and up to
# STATES states of each cut (default 3000, sampled evenly beyond that), on
# the build in build/ (scripts/test.sh makes it), and the repairs of
# REPAIRS first-order states of each rollback route (default 40) cut at
# every call, up to REPAIR_STATES states a cut (default 400). Prints the
# figures per route and fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/tests/power_loss_test ] || { echo "build first: scripts/test.sh" >&2; exit 2; }
QUOBREL_POWER_LOSS_FRAMES=${FRAMES:-400000} QUOBREL_POWER_LOSS_STATES=${STATES:-3000} \
  QUOBREL_POWER_LOSS_REPAIRS=${REPAIRS:-40} QUOBREL_POWER_LOSS_REPAIR_STATES=${REPAIR_STATES:-400} \
  build/tests/power_loss_test --gtest_filter='PowerLossTest.EveryCut*'
