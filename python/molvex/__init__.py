"""molvex: a distributed task-graph runtime for Python."""

from .molvex import *  # noqa: F401,F403
from .molvex import CancelledError, DEBUG_MODE, INNER_MTLS_SNI  # noqa: F401
from ._version import __version__  # noqa: F401
