#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Python package from python/ offline (the system's setuptools,
# no build isolation) into a scratch folder and runs its tests there with
# Debian's pytest, against the build's libquobrel-clean.
#   scripts/test-python.sh [BUILD_DIR] [pytest arguments...]
# BUILD_DIR (default build) must hold libquobrel-clean.so.0 (scripts/test.sh
# builds it); QUOBREL_LIBRARY, when set, names the library instead.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
scripts/install-deps.sh python3-pip python3-setuptools python3-numpy python3-pandas \
  python3-dask python3-distributed python3-pytest
export QUOBREL_LIBRARY=${QUOBREL_LIBRARY:-$PWD/$build/libquobrel-clean.so.0}
if [ ! -f "$QUOBREL_LIBRARY" ]; then
  echo "test-python: $QUOBREL_LIBRARY is missing; build the library first (scripts/test.sh)" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Debian's own interpreter: the first python3 on PATH may lack its modules.
python=/usr/bin/python3
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore "$python" -m pip install --quiet --no-build-isolation \
  --no-deps --target "$scratch/site" ./python
rm -rf python/build python/quobrel.egg-info
test -f "$scratch/site/quobrel/py.typed"
# The tests import the installed copy, and so do the Dask workers they start.
export PYTHONPATH=$scratch/site
cd python/tests
"$python" -m pytest -p no:cacheprovider -q -rs "$@"
