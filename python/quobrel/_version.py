# SPDX-License-Identifier: MIT
"""The package's own version: the release of libquobrel-clean it was made with."""

__version__ = "0.41.0"
