#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool is built on libquobrel-clean's public interface: the library's
# units (the platform layer with its table of live temporaries, the worker
# pool, the formats, the engine) are in the library once and never linked
# into the tool a second time. A second copy would keep a table and a count
# of rewrites of its own, which the library's quobrel_remove_temporaries and
# quobrel_end_when_whole, called from the tool's interrupt handler, never
# see. Fails when the tool defines a global symbol of those units (or any
# live-temporaries table), or does not take the interrupt entries and the
# small-file replace from the library.
#
# Usage: tool_links_library_test.sh NM TOOL UNIT...
#   UNIT: an archive or object file of the library's units.
set -euo pipefail
nm=$1 tool=$2
shift 2

tool_defined=$("$nm" --defined-only "$tool" | awk 'NF >= 3 {print $3}' | sort -u)
# Without a symbol table (a stripped tool) nothing below would be seen.
if ! grep -qx main <<<"$tool_defined"; then
  echo "$tool has no symbol table to look at" >&2
  exit 1
fi
# The compiler's own helpers (i686's __x86.get_pc_thunk.*, in every object
# that needs one) belong to no unit.
units_defined=$("$nm" --defined-only "$@" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ {print $3}' |
  grep -v '^__x86\.get_pc_thunk\.' | sort -u)
if [ -z "$units_defined" ]; then
  echo "no symbols found in the library's units: $*" >&2
  exit 1
fi

status=0
twice=$(comm -12 <(printf '%s\n' "$units_defined") <(printf '%s\n' "$tool_defined"))
if [ -n "$twice" ]; then
  echo "the tool links its own copy of the library's units; it defines:" >&2
  printf '%s\n' "$twice" | head -20 >&2
  status=1
fi
if grep -q 'gLiveTemporaries' <<<"$tool_defined"; then
  echo "the tool has a live-temporaries table of its own" >&2
  status=1
fi
tool_imported=$("$nm" --undefined-only "$tool" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
for entry in quobrel_remove_temporaries quobrel_end_when_whole quobrel_replace_file quobrel_share_of_cores; do
  if ! grep -qx "$entry" <<<"$tool_imported"; then
    echo "the tool does not take $entry from libquobrel-clean" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "the tool defines none of the library's $(wc -l <<<"$units_defined") symbols"
exit "$status"
