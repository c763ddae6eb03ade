"""velk's own messages: one line each, escaped, on the right stream.

Every message velk writes itself ("saved trace ...", a trace kept in a file
of unsaved records, why a command failed) is one line, and many quote text
that came from outside: a thread name or a trace id read from a database or
a file, a path, a server's error. ``say`` escapes the whole line first
(``escape``), so that no such text can send control sequences to a terminal
or split the line.

Where the line goes depends on who owns stderr. Under ``velk run`` the
program does: it may close ``sys.stderr``, replace it or point it at a file,
and nothing it does there may change because velk writes too. So ``velk
run`` takes a duplicate of the process's stderr descriptor before the
program starts (``messages_to_duplicate_of_stderr``), and velk's lines go
there until the run is over; when there is none (stderr was closed before
velk started, or the program closed the duplicate), they are dropped. The
warnings on the ``"velk"`` logger that no handler of the program takes go
there too, rather than to the program's ``sys.stderr`` where logging's last
resort would write them. Anywhere else (the other commands, the pytest
plugin, ``velk.trace`` in a program) lines go to ``sys.stderr`` as it is
when they are written.
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
from typing import Iterator, Optional, Tuple

__all__ = ["escape", "say", "messages_to_duplicate_of_stderr"]


def escape(text: str) -> str:
    """``text`` with every character a terminal could act on (control
    characters, line and paragraph separators, bidirectional overrides,
    lone surrogates) written as a backslash escape."""
    if text.isprintable():
        return text
    return "".join(
        character if character.isprintable() else character.encode("unicode_escape", "backslashreplace").decode("ascii")
        for character in text
    )


class _Duplicate:
    """A descriptor duplicated from stderr, and what it referred to then: a
    program that closes it and opens a file that gets the same number must
    not find velk's lines in that file."""

    def __init__(self, fd: int, identity: Tuple[int, int]) -> None:
        self.fd: Optional[int] = fd
        self.identity = identity

    @classmethod
    def of_stderr(cls) -> Optional["_Duplicate"]:
        try:
            # Not inherited: an executed program or a child sees only its own descriptors.
            fd = os.dup(2)
        except OSError:
            return None
        try:
            info = os.fstat(fd)
        except OSError:
            os.close(fd)
            return None
        return cls(fd, (info.st_dev, info.st_ino))

    def write(self, data: bytes) -> None:
        fd = self.fd
        if fd is None:
            return
        try:
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) != self.identity:
                return
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
        except OSError:
            pass  # a closed or broken stderr: the line is dropped

    def close(self) -> None:
        fd, self.fd = self.fd, None
        if fd is None:
            return
        try:
            # Only if it is still the descriptor velk made: the program may
            # have closed it and opened something of its own under that number.
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) == self.identity:
                os.close(fd)
        except OSError:
            pass


# Where say() writes while velk run runs a program; None: sys.stderr.
_duplicate: Optional[_Duplicate] = None
_in_use = False


def say(line: str) -> None:
    """Writes ``line`` (escaped) and a line break as one of velk's messages.
    Never raises for a stream that cannot be written."""
    text = escape(line) + "\n"
    if _in_use:
        duplicate = _duplicate
        if duplicate is not None:
            duplicate.write(text.encode("utf-8", "backslashreplace"))
        return
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text)
        stream.flush()
    except Exception:
        pass  # a closed or broken stderr must not turn velk's message into a failure


class _LastResort(logging.Handler):
    """Writes a warning of the ``"velk"`` logger as one of velk's messages
    when no handler of the program would take it: exactly when logging
    would otherwise fall back to its last resort, the program's
    ``sys.stderr``."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)

    def _others_take(self, record: logging.LogRecord) -> bool:
        logger: Optional[logging.Logger] = logging.getLogger(record.name)
        while logger is not None:
            if any(handler is not self for handler in logger.handlers):
                return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False

    def emit(self, record: logging.LogRecord) -> None:
        try:
            if self._others_take(record):
                return
            for line in self.format(record).splitlines():
                say(line)
        except Exception:
            pass


@contextlib.contextmanager
def messages_to_duplicate_of_stderr() -> Iterator[None]:
    """Within the block, velk's messages go to a duplicate of stderr as it is
    now, or nowhere when there is none; afterwards back to ``sys.stderr``."""
    global _duplicate, _in_use
    duplicate = _Duplicate.of_stderr()
    handler = _LastResort()
    logger = logging.getLogger("velk")
    _duplicate, _in_use = duplicate, True
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        _duplicate, _in_use = None, False
        if duplicate is not None:
            duplicate.close()
