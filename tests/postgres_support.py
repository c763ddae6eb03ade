"""A real PostgreSQL server for the tests of velk's server storage.

``make test`` starts one cluster for the whole run (``tools/postgres.sh
with``) and hands its URL over in ``VELK_TEST_POSTGRES_URL``; then every
failure to reach it is a test failure. Without that variable the first test
that needs a server starts a cluster of this test process's own with the
same script (stopped when the process ends), or skips, saying how to get
one, when PostgreSQL is not installed.

Every test gets a database of its own (``fresh_database``), dropped
afterwards, so that suites running side by side never see each other's
traces.
"""

from __future__ import annotations

import atexit
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import uuid
from typing import Iterator, List, Optional
from urllib.parse import urlsplit, urlunsplit

import pytest

ENV = "VELK_TEST_POSTGRES_URL"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(REPO, "tools", "postgres.sh")

_own_cluster: Optional[str] = None
_server_url: Optional[str] = None
_lock = threading.Lock()


def _postgres_installed() -> bool:
    if shutil.which("initdb") or shutil.which("pg_config"):
        return True
    return any(
        os.path.exists(os.path.join("/usr/lib/postgresql", version, "bin", "initdb"))
        for version in (os.listdir("/usr/lib/postgresql") if os.path.isdir("/usr/lib/postgresql") else [])
    )


def start_cluster() -> str:
    """A new cluster in a temporary directory; returns the directory (its URL
    is in DIR/url). Stop it with ``stop_cluster``."""
    directory = tempfile.mkdtemp(prefix="velk-postgres-")
    completed = subprocess.run(
        ["bash", SCRIPT, "start", directory], capture_output=True, text=True, timeout=600
    )
    if completed.returncode != 0:
        stop_cluster(directory)
        raise RuntimeError("tools/postgres.sh start failed: {}".format(completed.stderr.strip()))
    return directory


def stop_cluster(directory: str) -> None:
    subprocess.run(["bash", SCRIPT, "stop", directory], capture_output=True, timeout=300)


def cluster_url(directory: str) -> str:
    with open(os.path.join(directory, "url")) as handle:
        return handle.read().strip()


def server_url() -> str:
    """The URL of the server for this run (its database ``postgres``)."""
    global _own_cluster, _server_url
    with _lock:
        if _server_url is not None:
            return _server_url
        given = os.environ.get(ENV)
        if given:
            _server_url = given
            return given
        if not _postgres_installed():
            pytest.skip(
                "no PostgreSQL server: set {} to a server URL, or install PostgreSQL"
                " (make test does both)".format(ENV)
            )
        _own_cluster = start_cluster()
        atexit.register(stop_cluster, _own_cluster)
        _server_url = cluster_url(_own_cluster)
        return _server_url


def with_database(url: str, name: str) -> str:
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, parts.fragment))


def with_port(url: str, host: str, port: int) -> str:
    parts = urlsplit(url)
    userinfo = parts.netloc.rpartition("@")[0]
    return urlunsplit((parts.scheme, "{}@{}:{}".format(userinfo, host, port), parts.path, parts.query, ""))


def password_of(url: str) -> str:
    return urlsplit(url).password or ""


def without_password_url(url: str) -> str:
    parts = urlsplit(url)
    netloc = "{}@{}:{}".format(parts.username, parts.hostname, parts.port)
    return urlunsplit((parts.scheme, netloc, parts.path, parts.query, ""))


def admin(url: Optional[str] = None):  # type: ignore[no-untyped-def]
    import psycopg

    return psycopg.connect(url or server_url(), autocommit=True)


def create_database() -> str:
    name = "velk_test_" + uuid.uuid4().hex[:16]
    with admin() as connection:
        connection.execute('CREATE DATABASE "{}"'.format(name))
    return with_database(server_url(), name)


def drop_database(url: str) -> None:
    from velk.postgres_store import close_idle_connections

    close_idle_connections()
    name = urlsplit(url).path.lstrip("/")
    with admin() as connection:
        connection.execute('DROP DATABASE IF EXISTS "{}" WITH (FORCE)'.format(name))


@pytest.fixture
def fresh_database() -> Iterator[str]:
    """The URL (with the password) of a new, empty database of this test."""
    pytest.importorskip("psycopg", reason="psycopg is not installed: pip install 'velk[postgres]'")
    url = create_database()
    try:
        yield url
    finally:
        drop_database(url)


def query(url: str, sql: str, params: tuple = ()) -> List[tuple]:
    with admin(url) as connection:
        cursor = connection.execute(sql, params)
        return cursor.fetchall() if cursor.description is not None else []


class CuttingProxy:
    """A TCP proxy on 127.0.0.1 in front of the server that closes both
    sides of a connection once its client has sent more than ``cut_after``
    bytes: the server goes away in the middle of a large save, at the same
    byte every time. Connections that stay below the bound pass untouched."""

    def __init__(self, target_host: str, target_port: int, cut_after: int) -> None:
        self.target = (target_host, target_port)
        self.cut_after = cut_after
        self.cuts = 0
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._closed = threading.Event()
        self._threads: List[threading.Thread] = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self) -> None:
        while not self._closed.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self._pipe, args=(client,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _pipe(self, client: socket.socket) -> None:
        server = socket.create_connection(self.target, timeout=60)
        sent = 0
        try:
            while not self._closed.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.5)
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return
                    if side is client:
                        sent += len(data)
                        if sent > self.cut_after:
                            self.cuts += 1
                            return
                        server.sendall(data)
                    else:
                        client.sendall(data)
        except OSError:
            return
        finally:
            for side in (client, server):
                try:
                    side.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                side.close()

    def close(self) -> None:
        self._closed.set()
        self._listener.close()
        for thread in self._threads:
            thread.join(timeout=10)
