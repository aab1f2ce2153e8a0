"""Check the leak report of the canary run of scripts/sanitize.

The canary build of picload loses 4 KiB on each of three calls.  The run must
end with LeakSanitizer's failure status and exactly one report: those three
blocks, allocated by the canary, and no other leak.  Anything else means that
the leak check (or its suppressions) cannot be trusted.

    python scripts/lsan_canary_check.py EXIT_STATUS LOG_DIR
"""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import Sequence

CALLS = 3
BLOCK = 4096
LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)", re.M)


def problems(status: int, logs: Path) -> list[str]:
    """What is wrong with the canary run; empty when it is exactly as expected."""
    texts = {p.name: p.read_text(errors="replace") for p in sorted(logs.iterdir())}
    found = []
    if status == 0:
        found.append("the run ended with status 0, not with the leak checker's failure")
    everything = "\n".join(texts.values())
    leaks = LEAK.findall(everything)
    if leaks != [("Direct", str(CALLS * BLOCK), str(CALLS))]:
        found.append(f"expected one direct leak of {CALLS * BLOCK} bytes in {CALLS} objects, "
                     f"found {leaks or 'none'}")
    if "leak_canary" not in everything:
        found.append("no report names the canary's allocation")
    other = [n for n, t in texts.items() if "LeakSanitizer" not in t]
    if other:
        found.append(f"other sanitizer reports: {other}")
    if found:
        for name, text in texts.items():
            found.append(f"== {name}\n{text}")
    return found


def main(argv: Sequence[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = problems(int(args[0]), Path(args[1]))
    if found:
        print("leak canary: the leak check did not report exactly the planted leak",
              file=sys.stderr)
        for line in found:
            print(line, file=sys.stderr)
        return 1
    print(f"leak canary: {CALLS} planted blocks of {BLOCK} bytes reported, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
