"""The commit that the working directory's git repository has checked out.

Every trace carries the commit it was recorded on, so that a trace can be
matched with the code that produced it. The value is read from the files of
the repository (no ``git`` process, no shell): the ``.git`` directory found
by walking up from the directory, its ``HEAD``, and the branch it names as a
loose ref file or a line of ``packed-refs``. Linked worktrees (``.git`` as a
file holding ``gitdir: PATH``, with a ``commondir`` file in that directory)
are followed.

``COMMIT_SHA`` is read once, from the current directory when this module is
first imported; it is None when there is no repository, the branch has no
commit yet, or anything cannot be read.

Every save reads these files, so they are read with care: only regular files
of a bounded size (a FIFO or a device planted as ``.git/HEAD`` would block
or feed the reader forever), and only in a repository owned by the user
velk runs as. Like git's own ownership check, the walk up from the working
directory stops at a directory owned by another user, and a ``.git`` (or
the directory a ``.git`` file points to) owned by another user is not
read: whoever can create ``/tmp/.git`` must not choose the commit written
into other users' traces.
"""

from __future__ import annotations

import os
import re
import stat
from typing import Optional

__all__ = ["COMMIT_SHA", "read_commit_sha", "find_git_dir"]

_SHA = re.compile(r"^(?:[0-9a-f]{40}|[0-9a-f]{64})$")
_MAX_SYMBOLIC_REFS = 5
# HEAD, a loose ref, a .git or commondir file: a line of text.
_MAX_SMALL_FILE = 64 * 1024
# packed-refs lists every branch and tag; large repositories have many.
_MAX_PACKED_REFS = 64 * 1024 * 1024

_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)


def _read_text(path: str, limit: int = _MAX_SMALL_FILE) -> Optional[str]:
    """The text of ``path`` when it is a regular file of at most ``limit``
    bytes in UTF-8, else None. Never blocks on a FIFO or a device: the file
    is opened non-blocking and checked through its descriptor."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None  # not even opened: opening a device can have effects
        fd = os.open(path, _OPEN_FLAGS)
    except (OSError, ValueError):
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
            return None
        chunks = []
        size = 0
        while size <= limit:
            chunk = os.read(fd, limit + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > limit:
            return None
        return b"".join(chunks).decode("utf-8", errors="strict")
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    finally:
        os.close(fd)


def _owned(path: str, follow: bool = True) -> bool:
    try:
        info = os.stat(path) if follow else os.lstat(path)
    except (OSError, ValueError):
        return False
    return info.st_uid == os.geteuid()


def find_git_dir(start_dir: str) -> Optional[str]:
    """The git directory of the repository containing ``start_dir``, or None.

    Looks for ``.git`` in ``start_dir`` and then in each parent directory; the
    first one found decides, even if it turns out to be unreadable. The walk
    stops (None) at a directory owned by another user, and a ``.git`` owned
    by another user gives None.
    """
    current = os.path.abspath(start_dir)
    euid = os.geteuid()
    while True:
        try:
            info = os.stat(current)
        except (OSError, ValueError):
            info = None  # a start directory that does not exist: look above it
        if info is not None and info.st_uid != euid:
            return None
        candidate = os.path.join(current, ".git")
        try:
            found = os.stat(candidate)
        except FileNotFoundError:
            found = None
        except (OSError, ValueError):
            return None
        if found is not None:
            if found.st_uid != euid or not _owned(candidate, follow=False):
                return None
            if stat.S_ISDIR(found.st_mode):
                return candidate
            if not stat.S_ISREG(found.st_mode):
                return None
            text = _read_text(candidate)
            if text is None:
                return None
            first_line = text.strip().splitlines()[0] if text.strip() else ""
            if not first_line.startswith("gitdir:"):
                return None
            target = first_line[len("gitdir:") :].strip()
            if not target:
                return None
            git_dir = os.path.normpath(os.path.join(current, target))
            return git_dir if _owned(git_dir) else None
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _common_dir(git_dir: str) -> str:
    """The directory holding the shared refs (differs for linked worktrees)."""
    text = _read_text(os.path.join(git_dir, "commondir"))
    if text is None or not text.strip():
        return git_dir
    common = os.path.normpath(os.path.join(git_dir, text.strip()))
    # Refs are read from there too: it must be this user's as well.
    return common if _owned(common) else git_dir


def _safe_ref_name(ref: str) -> bool:
    # A ref name is looked up as a path below the git directory: it must not
    # lead out of it.
    if not ref.startswith("refs/") or "\\" in ref or "\0" in ref:
        return False
    return all(part not in ("", ".", "..") for part in ref.split("/"))


def _packed_ref(common_dir: str, ref: str) -> Optional[str]:
    text = _read_text(os.path.join(common_dir, "packed-refs"), _MAX_PACKED_REFS)
    if text is None:
        return None
    for line in text.splitlines():
        if not line or line.startswith("#") or line.startswith("^"):
            continue
        sha, _, name = line.partition(" ")
        if name.strip() == ref:
            return sha.strip()
    return None


def _resolve(git_dir: str, common_dir: str, content: str) -> Optional[str]:
    for _ in range(_MAX_SYMBOLIC_REFS):
        content = content.strip()
        if not content.startswith("ref:"):
            sha = content.lower()
            return sha if _SHA.match(sha) else None
        ref = content[len("ref:") :].strip()
        if not _safe_ref_name(ref):
            return None
        # Per-worktree refs live in the worktree's own directory, shared
        # branches in the common one; a loose file wins over packed-refs.
        loose = None
        for directory in (git_dir, common_dir):
            loose = _read_text(os.path.join(directory, *ref.split("/")))
            if loose is not None:
                break
        if loose is None:
            loose = _packed_ref(common_dir, ref)
            if loose is None:
                return None
        content = loose
    return None


def read_commit_sha(start_dir: str) -> Optional[str]:
    """The checked-out commit (lower-case hex) of the repository around
    ``start_dir``, or None. Never raises."""
    try:
        git_dir = find_git_dir(start_dir)
        if git_dir is None:
            return None
        head = _read_text(os.path.join(git_dir, "HEAD"))
        if head is None:
            return None
        return _resolve(git_dir, _common_dir(git_dir), head)
    except Exception:
        return None


def _current_commit_sha() -> Optional[str]:
    try:
        return read_commit_sha(os.getcwd())
    except Exception:
        # The current directory may have been removed.
        return None


COMMIT_SHA: Optional[str] = _current_commit_sha()
