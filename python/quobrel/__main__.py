# SPDX-License-Identifier: MIT
"""python3 -m quobrel [--raw] [--again] [--quiet] FILE...: cleans each FILE in place.

A small front end over quobrel.clean_file: the run's lines go to the
standard output (unless --quiet), one result line per file to the standard
error. Exit status 0 when every file is cleaned or was cleaned already, 1
when one failed, 2 on a usage error.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

import quobrel

EXIT_FAILED = 1


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quobrel", description="Clean up voice recordings in place.")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--raw", action="store_true", help="take each file as a raw image from byte 256")
    parser.add_argument("--again", action="store_true", help="clean files whose mark says they are cleaned")
    parser.add_argument("--quiet", action="store_true", help="do not print the run's lines")
    parser.add_argument("--version", action="version",
                        version=f"quobrel {quobrel.__version__}")
    arguments = parser.parse_args(argv)
    on_line = None if arguments.quiet else (lambda text: sys.stdout.write(text))
    failed = 0
    for path in arguments.files:
        try:
            report = quobrel.clean_file(path, raw=arguments.raw, again=arguments.again, on_line=on_line)
        except quobrel.Error as error:
            failed += 1
            print(f"quobrel: {error}", file=sys.stderr)
            continue
        except quobrel.LibraryNotFoundError as error:
            print(f"quobrel: {error}", file=sys.stderr)
            return EXIT_FAILED
        sys.stdout.flush()
        print(f"quobrel: {path}: {report.status.label}, clipped {report.clipped_share:.2%}", file=sys.stderr)
    return EXIT_FAILED if failed else 0


if __name__ == "__main__":
    sys.exit(main())
