# SPDX-License-Identifier: MIT
"""The tests' shared setup: the library must be found (QUOBREL_LIBRARY
names the build's copy), and the helpers in recordings.py are importable."""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
