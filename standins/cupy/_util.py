"""Stand-in for ``cupy._util``: the warning CuPy gives for slow paths it takes."""

__all__ = ["PerformanceWarning"]


class PerformanceWarning(RuntimeWarning):
    """Warning that indicates possible performance issues."""
