"""Reading the checked-out commit from the repository's files."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from velk import git

SHA_A = "a" * 40
SHA_B = "0123456789abcdef0123456789abcdef01234567"
SHA_C = "c" * 40


def write(path, text):
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(str(path), "w") as handle:
        handle.write(text)


def make_repo(root, head, loose=None, packed=None):
    git_dir = root / ".git"
    write(git_dir / "HEAD", head)
    for ref, sha in (loose or {}).items():
        write(git_dir / ref, sha + "\n")
    if packed is not None:
        write(git_dir / "packed-refs", packed)
    return git_dir


PACKED = (
    "# pack-refs with: peeled fully-peeled sorted \n"
    "{} refs/heads/main\n"
    "{} refs/tags/v1\n"
    "^{}\n".format(SHA_A, SHA_C, SHA_B)
)


@pytest.mark.parametrize(
    "head, loose, packed, expected",
    [
        (SHA_B + "\n", None, None, SHA_B),
        (SHA_B.upper() + "\n", None, None, SHA_B),
        ("ref: refs/heads/main\n", {"refs/heads/main": SHA_B}, None, SHA_B),
        ("ref: refs/heads/feature/x\n", {"refs/heads/feature/x": SHA_C}, None, SHA_C),
        ("ref: refs/heads/main\n", None, PACKED, SHA_A),
        ("ref: refs/heads/main\n", {"refs/heads/main": SHA_B}, PACKED, SHA_B),
        ("ref: refs/heads/alias\n", {"refs/heads/alias": "ref: refs/heads/main", "refs/heads/main": SHA_C}, None, SHA_C),
        ("ref: refs/heads/unborn\n", None, PACKED, None),
        ("ref: refs/heads/main\n", {"refs/heads/main": "not-a-sha"}, None, None),
        ("ref: ../../../etc/passwd\n", None, None, None),
        ("ref: refs/../../outside\n", None, None, None),
        ("garbage\n", None, None, None),
        ("", None, None, None),
        ("e" * 64 + "\n", None, None, "e" * 64),
    ],
    ids=[
        "detached",
        "detached-upper-case",
        "loose-ref",
        "nested-branch",
        "packed-ref",
        "loose-wins-over-packed",
        "symbolic-chain",
        "unborn-branch",
        "bad-loose-content",
        "ref-outside-repo",
        "dotdot-in-ref",
        "garbage-head",
        "empty-head",
        "sha256",
    ],
)
def test_hand_built_repositories(tmp_path, head, loose, packed, expected):
    make_repo(tmp_path, head, loose, packed)
    assert git.read_commit_sha(str(tmp_path)) == expected


def test_symbolic_ref_loop_gives_none(tmp_path):
    make_repo(
        tmp_path,
        "ref: refs/heads/a\n",
        {"refs/heads/a": "ref: refs/heads/b", "refs/heads/b": "ref: refs/heads/a"},
    )
    assert git.read_commit_sha(str(tmp_path)) is None


def test_found_from_a_subdirectory(tmp_path):
    make_repo(tmp_path, SHA_B)
    deep = tmp_path / "src" / "pkg" / "sub"
    deep.mkdir(parents=True)
    assert git.read_commit_sha(str(deep)) == SHA_B
    assert git.find_git_dir(str(deep)) == str(tmp_path / ".git")


def test_nearest_repository_wins(tmp_path):
    make_repo(tmp_path, SHA_A)
    inner = tmp_path / "vendor" / "lib"
    make_repo(inner, SHA_C)
    (inner / "sub").mkdir()
    assert git.read_commit_sha(str(inner / "sub")) == SHA_C
    assert git.read_commit_sha(str(tmp_path / "vendor")) == SHA_A


@pytest.mark.parametrize("relative", [True, False], ids=["relative-gitdir", "absolute-gitdir"])
def test_gitdir_file_of_a_linked_worktree(tmp_path, relative):
    main_git = make_repo(tmp_path / "main", "ref: refs/heads/main\n", {"refs/heads/main": SHA_A}, PACKED)
    worktree_git = main_git / "worktrees" / "wt"
    write(worktree_git / "HEAD", "ref: refs/heads/topic\n")
    write(worktree_git / "commondir", "../..\n")
    write(main_git / "refs" / "heads" / "topic", SHA_C + "\n")
    worktree = tmp_path / "wt"
    worktree.mkdir()
    target = os.path.relpath(str(worktree_git), str(worktree)) if relative else str(worktree_git)
    write(worktree / ".git", "gitdir: {}\n".format(target))
    assert git.read_commit_sha(str(worktree)) == SHA_C


@pytest.mark.parametrize(
    "content",
    ["", "not a gitdir line\n", "gitdir:\n", "gitdir: does/not/exist\n"],
    ids=["empty", "no-prefix", "no-target", "missing-target"],
)
def test_broken_gitdir_file_gives_none(tmp_path, content):
    write(tmp_path / ".git", content)
    assert git.read_commit_sha(str(tmp_path)) is None


def test_no_repository(tmp_path):
    # tmp_path may lie inside a repository on some machines: look from a
    # directory whose parents are known to have none.
    if git.find_git_dir(str(tmp_path)) is not None:
        pytest.skip("the temporary directory is inside a git repository")
    assert git.read_commit_sha(str(tmp_path)) is None


def test_head_that_cannot_be_read_gives_none(tmp_path):
    (tmp_path / ".git" / "HEAD").mkdir(parents=True)
    assert git.read_commit_sha(str(tmp_path)) is None


def test_start_directory_that_does_not_exist_is_looked_up_from_its_parents(tmp_path):
    make_repo(tmp_path, SHA_A)
    assert git.read_commit_sha(str(tmp_path / "gone" / "deeper")) == SHA_A


def test_commit_sha_is_none_or_a_sha():
    assert git.COMMIT_SHA is None or (len(git.COMMIT_SHA) in (40, 64) and int(git.COMMIT_SHA, 16) >= 0)


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_agrees_with_git_on_a_real_repository(tmp_path):
    env = dict(
        os.environ,
        GIT_AUTHOR_NAME="t",
        GIT_AUTHOR_EMAIL="t@example.com",
        GIT_COMMITTER_NAME="t",
        GIT_COMMITTER_EMAIL="t@example.com",
        GIT_CONFIG_GLOBAL=os.devnull,
        GIT_CONFIG_SYSTEM=os.devnull,
    )

    def run(*argv):
        return subprocess.run(
            ["git", *argv], cwd=str(tmp_path), env=env, check=True, capture_output=True, text=True
        ).stdout.strip()

    run("init", "-q", "-b", "main")
    (tmp_path / "f.txt").write_text("one\n")
    run("add", "f.txt")
    run("commit", "-q", "-m", "first")
    assert git.read_commit_sha(str(tmp_path)) == run("rev-parse", "HEAD")

    (tmp_path / "f.txt").write_text("two\n")
    run("commit", "-q", "-am", "second")
    run("pack-refs", "--all")
    assert not (tmp_path / ".git" / "refs" / "heads" / "main").exists()
    assert git.read_commit_sha(str(tmp_path)) == run("rev-parse", "HEAD")

    run("checkout", "-q", "--detach", "HEAD~1")
    assert git.read_commit_sha(str(tmp_path)) == run("rev-parse", "HEAD")


# ------------------------------------------------------ what is read, and whose


NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files to another user")


def read_in_child(start_dir):
    """read_commit_sha in another process, so that a reader that blocks fails the test instead of hanging it."""
    completed = subprocess.run(
        [sys.executable, "-c", "import sys; from velk import git; print(git.read_commit_sha(sys.argv[1]))", start_dir],
        capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.strip()


@pytest.mark.parametrize("depth", [0, 2], ids=["here", "in-a-parent"])
def test_fifo_as_head_is_not_waited_on(tmp_path, depth):
    git_dir = tmp_path / ".git"
    git_dir.mkdir()
    os.mkfifo(str(git_dir / "HEAD"))
    start = tmp_path.joinpath(*["sub"] * depth)
    start.mkdir(parents=True, exist_ok=True)
    assert read_in_child(str(start)) == "None"


@pytest.mark.parametrize("name", ["HEAD", "refs/heads/main"])
def test_device_in_place_of_a_file_is_not_read(tmp_path, name):
    git_dir = make_repo(tmp_path, "ref: refs/heads/main\n", {"refs/heads/main": SHA_A})
    os.remove(str(git_dir / name))
    os.symlink("/dev/zero", str(git_dir / name))
    assert read_in_child(str(tmp_path)) == "None"


def test_fifo_as_packed_refs_is_not_waited_on(tmp_path):
    git_dir = make_repo(tmp_path, "ref: refs/heads/main\n")
    os.mkfifo(str(git_dir / "packed-refs"))
    assert read_in_child(str(tmp_path)) == "None"


def test_oversized_head_is_not_read(tmp_path):
    make_repo(tmp_path, SHA_A + "\n" + " " * (1024 * 1024))
    assert git.read_commit_sha(str(tmp_path)) is None


@needs_root
def test_git_dir_of_another_user_is_not_read(tmp_path):
    git_dir = make_repo(tmp_path, SHA_A + "\n")
    os.chown(str(git_dir), NOBODY, NOBODY)
    assert git.find_git_dir(str(tmp_path)) is None
    assert git.read_commit_sha(str(tmp_path)) is None
    os.chown(str(git_dir), os.geteuid(), os.getegid())
    assert git.read_commit_sha(str(tmp_path)) == SHA_A


@needs_root
def test_walk_stops_at_a_directory_of_another_user(tmp_path):
    # A commit planted above a shared directory (think /tmp/.git) does not reach traces made below it.
    make_repo(tmp_path, SHA_A + "\n")
    shared = tmp_path / "shared"
    mine = shared / "mine"
    mine.mkdir(parents=True)
    os.chown(str(shared), NOBODY, NOBODY)
    assert git.read_commit_sha(str(mine)) is None
    os.chown(str(shared), os.geteuid(), os.getegid())
    assert git.read_commit_sha(str(mine)) == SHA_A


@needs_root
def test_gitdir_file_pointing_at_another_users_directory_is_not_followed(tmp_path):
    target = make_repo(tmp_path / "theirs", SHA_C + "\n")
    os.chown(str(target), NOBODY, NOBODY)
    worktree = tmp_path / "wt"
    worktree.mkdir()
    write(worktree / ".git", "gitdir: {}\n".format(target))
    assert git.read_commit_sha(str(worktree)) is None
