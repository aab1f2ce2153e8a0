"""``python -m lumera``: the ``lumera`` command."""

import sys

from lumera.cli import run

sys.exit(run())
