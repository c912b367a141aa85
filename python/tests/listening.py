# SPDX-License-Identifier: MIT
"""What a process and its children listen on, as `ss` shows it: for the
tests that the Dask clusters bind their ports to the loopback address."""

from __future__ import annotations

import os
import re
import subprocess
from typing import Dict, List, Set


def family(root: int) -> Set[int]:
    """root and every process below it."""
    parents: Dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found: Set[int] = set()
    todo = [root]
    while todo:
        pid = todo.pop()
        found.add(pid)
        todo += [child for child, parent in parents.items() if parent == pid and child not in found]
    return found


def listening(pids: Set[int]) -> List[Dict[str, object]]:
    """The TCP sockets listening in those processes: address and pids."""
    lines = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout.splitlines()
    sockets = []
    for line in lines:
        owners = {int(pid) for pid in re.findall(r"pid=(\d+)", line)}
        if owners & pids:
            sockets.append({"address": line.split()[3], "pids": sorted(owners)})
    return sockets
