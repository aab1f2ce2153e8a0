"""Helpers shared by the reader and frame tests: traceback entries."""

SOURCE = "lumera/io/picload"
ENTRY = "lumera.io.picload.picload"
INIT_ENTRY = "init lumera.io.picload"


def tb_entries(exc):
    """All traceback entries of ``exc`` as (name, file name, line), outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def module_entries(exc, source=SOURCE):
    """The (name, line) entries that the extension added for ``source``."""
    return [(name, line) for name, filename, line in tb_entries(exc) if filename == source]


def last_entry(exc):
    return tb_entries(exc)[-1]
