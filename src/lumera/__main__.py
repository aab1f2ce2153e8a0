"""``python -m lumera``: the ``lumera`` command."""

import sys

from lumera.cli import main

sys.exit(main())
