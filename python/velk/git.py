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
"""

from __future__ import annotations

import os
import re
from typing import Optional

__all__ = ["COMMIT_SHA", "read_commit_sha", "find_git_dir"]

_SHA = re.compile(r"^(?:[0-9a-f]{40}|[0-9a-f]{64})$")
_MAX_SYMBOLIC_REFS = 5


def _read_text(path: str) -> Optional[str]:
    try:
        with open(path, "r", encoding="utf-8", errors="strict") as handle:
            return handle.read()
    except (OSError, UnicodeDecodeError, ValueError):
        return None


def find_git_dir(start_dir: str) -> Optional[str]:
    """The git directory of the repository containing ``start_dir``, or None.

    Looks for ``.git`` in ``start_dir`` and then in each parent directory; the
    first one found decides, even if it turns out to be unreadable.
    """
    current = os.path.abspath(start_dir)
    while True:
        candidate = os.path.join(current, ".git")
        if os.path.isdir(candidate):
            return candidate
        if os.path.isfile(candidate):
            text = _read_text(candidate)
            if text is None:
                return None
            first_line = text.strip().splitlines()[0] if text.strip() else ""
            if not first_line.startswith("gitdir:"):
                return None
            target = first_line[len("gitdir:"):].strip()
            if not target:
                return None
            return os.path.normpath(os.path.join(current, target))
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _common_dir(git_dir: str) -> str:
    """The directory holding the shared refs (differs for linked worktrees)."""
    text = _read_text(os.path.join(git_dir, "commondir"))
    if text is None or not text.strip():
        return git_dir
    return os.path.normpath(os.path.join(git_dir, text.strip()))


def _safe_ref_name(ref: str) -> bool:
    # A ref name is looked up as a path below the git directory: it must not
    # lead out of it.
    if not ref.startswith("refs/") or "\\" in ref or "\0" in ref:
        return False
    return all(part not in ("", ".", "..") for part in ref.split("/"))


def _packed_ref(common_dir: str, ref: str) -> Optional[str]:
    text = _read_text(os.path.join(common_dir, "packed-refs"))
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
        ref = content[len("ref:"):].strip()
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
