"""Writing a file so that a reader sees the old file or the whole new one, never a part.

The new content goes to a temporary file in the target's folder (so that the rename stays on one file system), is
flushed and fsynced, and then replaces the target with os.replace, which is atomic on POSIX and on Windows. A write
that fails or is killed leaves the previous file as it was and no temporary file behind, except after a SIGKILL,
which can leave a hidden ``.NAME.*.tmp`` beside the target.
"""
from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator
from typing import IO, Any


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str], mode: str = "w", **open_options: Any) -> Iterator[IO[Any]]:
    """Open a temporary file to write; on a clean exit it replaces `path`, on an exception it is removed."""
    if mode not in ("w", "wb"):
        raise ValueError(f"replacing: mode must be 'w' or 'wb', not {mode!r}")
    # Through symbolic links, as a plain open would write: replacing the link itself would cut it.
    target = os.path.realpath(os.fspath(path))
    folder, name = os.path.split(target)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, mode, **open_options) as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        _keep_mode(target, temporary)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _keep_mode(target: str, temporary: str) -> None:
    """The new file gets the permissions the old one had, or those a plain open would have given it."""
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    os.chmod(temporary, mode)


def _sync_folder(folder: str) -> None:
    """Make the rename itself durable; not every platform or file system can open a folder, which is harmless."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        with contextlib.suppress(OSError):
            os.fsync(descriptor)
    finally:
        os.close(descriptor)
