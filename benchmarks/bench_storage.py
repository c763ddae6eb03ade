"""Storage of trace documents: the compressed store against the uncompressed
store of velk's schema 0, and the codecs it could use.

The documents are realistic: the native core records a small shop workload
(objects, dicts, floats, repeated names) and builds them, one of about 100
records and one of about 1,000,000. For each, in this run:

1. codecs: compression ratio and MB/s (compress, decompress) of zlib at
   levels 1 and 6 from the standard library, of ISA-L's level 1 (what velk
   writes, read back by zlib), and of zstd (levels 1, 3) and
   lz4 when the ``zstandard`` and ``lz4`` packages are installed;
2. saves: traces/s, MB/s of plain document and stored bytes of
   ``velk.db.save_trace_in_sqlite`` against a copy of the schema-0 save
   (plain blobs, records counted one by one), each into a fresh database;
3. a trace-heavy suite: ``--traces`` small traces saved into one database,
   file size against the schema-0 store;
4. the server: traces/s and MB/s of plain document of saves into
   PostgreSQL against saves into SQLite, each into a fresh database, for
   both documents. The server is ``--postgres-url URL`` (or
   ``VELK_BENCH_POSTGRES_URL``); without one, a throwaway cluster is started
   with ``tools/postgres.sh`` (on this machine: a Unix socket away, so the
   ratio is velk's and the server's cost, not a network's). Skipped, saying
   so, when no server can be had.

Ratios are new / old: below 1.0 means smaller or faster. Run alone:
``python benchmarks/bench_storage.py [--records 1000000] [--traces 300]``
(prints a table, and JSON with ``--json``).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import zlib
from contextlib import closing
from typing import Any, Callable, Dict, List, Optional, Tuple

import _common as c

MB = 1e6

SHOP_SOURCE = '''
class Item:
    def __init__(self, sku, price):
        self.sku = sku
        self.price = price

    def __repr__(self):
        return "Item({!r}, {})".format(self.sku, self.price)

def price_of(item, quantity, discounts):
    base = item.price * quantity
    rate = discounts.get(item.sku, 0.0)
    return round(base * (1 - rate), 2)

def work(n):
    discounts = {"sku-%d" % i: (i % 7) / 100 for i in range(8)}
    total = 0.0
    for i in range(n):
        item = Item("sku-%d" % (i % 97), 1.5 + (i % 13))
        total += price_of(item, i % 5 + 1, discounts)
    return total
'''
RECORDS_PER_ITERATION = 4  # Item.__init__ and price_of, each a call and a return


def build_document(records: int) -> bytes:
    """A trace document of about ``records`` records, built by the native core."""
    import velk

    work = c.load_workload(SHOP_SOURCE, c.USER_FILE)
    # One part (part_size=0): the document holds every record. With the
    # default part size the profiler would save the first parts into
    # os.devnull while recording and build only the last one.
    profiler = velk.Profiler(os.devnull, source="bench_storage", part_size=0)
    iterations = max(records // RECORDS_PER_ITERATION, 1)
    profiler.start()
    work(iterations)
    profiler.stop()
    return profiler.build()


# --- the store of schema 0, as velk wrote it before compression -----------------

_SCHEMA_0 = (
    "CREATE TABLE IF NOT EXISTS traces (trace_id TEXT PRIMARY KEY, created_at REAL NOT NULL,"
    " source TEXT, record_count INTEGER)",
    "CREATE TABLE IF NOT EXISTS trace_documents (trace_id TEXT NOT NULL REFERENCES traces (trace_id),"
    " seq INTEGER NOT NULL, created_at REAL NOT NULL, source TEXT, record_count INTEGER,"
    " document BLOB NOT NULL, PRIMARY KEY (trace_id, seq))",
)


def _count_records_schema_0(document: bytes) -> Tuple[Optional[str], int]:
    import msgpack

    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, unicode_errors="backslashreplace",
                                max_buffer_size=0)
    unpacker.feed(document)
    source, records = None, 0
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            for _ in range(count):
                unpacker.skip()
            records += count
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()
                count = unpacker.read_array_header()
                for _ in range(count):
                    unpacker.skip()
                records += count
        elif key == "meta":
            meta = unpacker.unpack()
            if isinstance(meta, dict) and isinstance(meta.get("source"), str):
                source = meta["source"]
        else:
            unpacker.skip()
    return source, records


def save_schema_0(path: str, trace_id: str, document: bytes) -> None:
    """The save of velk's schema 0: the plain document in one blob."""
    try:
        source, count = _count_records_schema_0(document)
    except Exception:
        source, count = None, None
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    now = time.time()
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        connection.isolation_level = None
        connection.execute("BEGIN IMMEDIATE")
        # The schema check every save of schema 0 made.
        connection.execute("PRAGMA application_id").fetchone()
        tables = {row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")}
        for table in sorted(tables):
            connection.execute("SELECT * FROM pragma_table_info(?)", (table,)).fetchall()
        if not tables:
            connection.execute("PRAGMA application_id = {:d}".format(0x56454C4B))
            for statement in _SCHEMA_0:
                connection.execute(statement)
        connection.execute("INSERT OR IGNORE INTO traces VALUES (?, ?, NULL, NULL)", (trace_id, now))
        connection.execute(
            "UPDATE traces SET source = COALESCE(source, ?), record_count = COALESCE(record_count, 0) + ?"
            " WHERE trace_id = ?", (source, count, trace_id))
        seq = connection.execute(
            "SELECT COALESCE(MAX(seq), 0) + 1 FROM trace_documents WHERE trace_id = ?", (trace_id,)).fetchone()[0]
        connection.execute("INSERT INTO trace_documents VALUES (?, ?, ?, ?, ?, ?)",
                           (trace_id, seq, now, source, count, sqlite3.Binary(document)))
        connection.execute("COMMIT")


def save_current(path: str, trace_id: str, document: bytes) -> None:
    from velk import db

    db.save_trace_in_sqlite(path, trace_id, timeout=60, msgpack=document)


# --- measurements -----------------------------------------------------------------


def _best(reps: int, run: Callable[[], Any]) -> Tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(reps):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def codecs() -> Dict[str, Tuple[Callable[[bytes], bytes], Callable[[bytes], bytes]]]:
    found: Dict[str, Tuple[Callable[[bytes], bytes], Callable[[bytes], bytes]]] = {
        "zlib-1": (lambda data: zlib.compress(data, 1), zlib.decompress),
        "zlib-6": (lambda data: zlib.compress(data, 6), zlib.decompress),
    }
    try:
        from isal import isal_zlib

        found["isal-1 (velk's)"] = (lambda data: isal_zlib.compress(data, 1), zlib.decompress)
    except ImportError:
        pass
    try:
        import zstandard

        for level in (1, 3):
            found["zstd-{}".format(level)] = (
                lambda data, level=level: zstandard.ZstdCompressor(level=level).compress(data),
                lambda data: zstandard.ZstdDecompressor().decompress(data),
            )
    except ImportError:
        pass
    try:
        import lz4.frame

        found["lz4"] = (lz4.frame.compress, lz4.frame.decompress)
    except ImportError:
        pass
    return found


def measure_codecs(document: bytes, reps: int) -> Dict[str, Dict[str, float]]:
    results = {}
    for name, (compress, decompress) in codecs().items():
        compress_s, packed = _best(reps, lambda: compress(document))
        decompress_s, plain = _best(reps, lambda: decompress(packed))
        assert plain == document
        results[name] = {
            "ratio": len(packed) / len(document),
            "compress_mb_s": len(document) / compress_s / MB,
            "decompress_mb_s": len(document) / decompress_s / MB,
        }
    return results


def measure_saves(document: bytes, records: int, saves: int, reps: int, workdir: str) -> Dict[str, Dict[str, float]]:
    """``saves`` saves of ``document`` into a fresh database, best of ``reps``
    per store; the stores take turns, so that both meet the same moments of
    load on a shared machine."""
    stores = (("schema 0", save_schema_0), ("current", save_current))
    timings: Dict[str, List[float]] = {name: [] for name, _ in stores}
    cpu: Dict[str, List[float]] = {name: [] for name, _ in stores}
    sizes: Dict[str, int] = {}
    for rep in range(reps):
        for name, save in stores:
            path = os.path.join(workdir, "{}-{}.sqlite3".format(name.replace(" ", ""), rep))
            save(path, "trc_warm", b"\x80")  # the file and its tables exist before the clock starts
            started, cpu_started = time.perf_counter(), time.thread_time()
            for number in range(saves):
                save(path, "trc_{}".format(number), document)
            timings[name].append(time.perf_counter() - started)
            cpu[name].append(time.thread_time() - cpu_started)
            sizes[name] = os.path.getsize(path)
            os.remove(path)
    results = {}
    for name, _ in stores:
        elapsed = min(timings[name])
        results[name] = {
            "traces_per_s": saves / elapsed,
            "mb_per_s": saves * len(document) / elapsed / MB,
            "us_per_record": elapsed / (saves * max(records, 1)) * 1e6,
            # Without the time spent waiting for fsync and for a busy disk.
            "cpu_us_per_record": min(cpu[name]) / (saves * max(records, 1)) * 1e6,
            "stored_bytes": sizes[name],
        }
    return results


# --- the server -------------------------------------------------------------------


class Server:
    """A PostgreSQL server to measure against: the given one, or a throwaway
    cluster of this run's own."""

    def __init__(self, url: Optional[str]) -> None:
        self.cluster: Optional[str] = None
        if url is None:
            here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            self.cluster = tempfile.mkdtemp(prefix="velk-bench-postgres-")
            import subprocess

            started = subprocess.run(["bash", os.path.join(here, "tools", "postgres.sh"), "start", self.cluster],
                                     capture_output=True, text=True)
            if started.returncode != 0:
                self.stop()
                raise RuntimeError(started.stderr.strip() or "tools/postgres.sh start failed")
            url = started.stdout.strip().splitlines()[-1]
        self.url = url

    def fresh(self, name: str) -> str:
        import psycopg
        from urllib.parse import urlsplit, urlunsplit

        with psycopg.connect(self.url, autocommit=True) as connection:
            connection.execute('DROP DATABASE IF EXISTS "{}" WITH (FORCE)'.format(name))
            connection.execute('CREATE DATABASE "{}"'.format(name))
        parts = urlsplit(self.url)
        return urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, ""))

    def drop(self, name: str) -> None:
        import psycopg
        from velk.postgres_store import close_idle_connections

        close_idle_connections()
        with psycopg.connect(self.url, autocommit=True) as connection:
            connection.execute('DROP DATABASE IF EXISTS "{}" WITH (FORCE)'.format(name))

    def stop(self) -> None:
        if self.cluster is not None:
            import subprocess

            here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            subprocess.run(["bash", os.path.join(here, "tools", "postgres.sh"), "stop", self.cluster],
                           capture_output=True)
            self.cluster = None


def measure_server_saves(document: bytes, saves: int, reps: int, workdir: str,
                         server: Server) -> Dict[str, Dict[str, float]]:
    """``saves`` saves of ``document`` through ``velk.db.save_trace_in_sqlite``
    into a fresh SQLite file and into a fresh PostgreSQL database, best of
    ``reps``, the two taking turns."""
    timings: Dict[str, List[float]] = {"sqlite": [], "postgres": []}
    for rep in range(reps):
        for name in ("sqlite", "postgres"):
            if name == "sqlite":
                location = os.path.join(workdir, "server-{}.sqlite3".format(rep))
            else:
                location = server.fresh("velk_bench_{}".format(rep))
            # The schema (and for the server a kept connection) exist before the clock starts.
            save_current(location, "trc_warm", b"\x80")
            started = time.perf_counter()
            for number in range(saves):
                save_current(location, "trc_{}".format(number), document)
            timings[name].append(time.perf_counter() - started)
            from velk import db

            unsaved = [entry for entry in db.unsaved_traces() if entry.database == location]
            if unsaved:
                raise RuntimeError("a save went to a file of unsaved records: {}".format(unsaved[0].reason))
            if name == "sqlite":
                os.remove(location)
            else:
                server.drop("velk_bench_{}".format(rep))
    return {
        name: {"traces_per_s": saves / min(times), "mb_per_s": saves * len(document) / min(times) / MB}
        for name, times in timings.items()
    }


def record_count(document: bytes) -> int:
    from velk import db

    return db.count_records(document)[1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000, help="records of the large trace")
    parser.add_argument("--traces", type=int, default=300, help="small traces of the trace-heavy suite")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--json", metavar="FILE")
    parser.add_argument("--postgres-url", metavar="URL", help="PostgreSQL server to measure against (default: a"
                        " throwaway cluster started with tools/postgres.sh)")
    parser.add_argument("--no-postgres", action="store_true", help="leave the server out")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="velk-bench-storage-")
    results: Dict[str, Any] = {"python": sys.version.split()[0]}
    server: Optional[Server] = None
    server_note = ""
    if not args.no_postgres:
        try:
            import psycopg  # noqa: F401

            server = Server(args.postgres_url or os.environ.get("VELK_BENCH_POSTGRES_URL") or None)
        except Exception as error:  # no psycopg, no PostgreSQL: said in the table
            server_note = "no PostgreSQL server ({}: {})".format(type(error).__name__, error)
    try:
        for label, size, saves in (("small", 100, 200), ("large", args.records, 1)):
            document = build_document(size)
            records = record_count(document)
            results[label] = {
                "records": records,
                "document_bytes": len(document),
                "codecs": measure_codecs(document, args.reps if label == "large" else 50),
                "saves": measure_saves(document, records, saves, args.reps if label == "large" else 7, workdir),
            }
            if server is not None:
                results[label]["server"] = measure_server_saves(
                    document, saves if label == "large" else 500, args.reps if label == "large" else 5, workdir,
                    server)
            del document
        suite = [build_document(100) for _ in range(10)]
        sizes = {}
        for name, save in (("schema 0", save_schema_0), ("current", save_current)):
            path = os.path.join(workdir, "suite-{}.sqlite3".format(name.replace(" ", "")))
            for number in range(args.traces):
                save(path, "trc_{:06d}".format(number), suite[number % len(suite)])
            sizes[name] = os.path.getsize(path)
        results["suite"] = {"traces": args.traces, "stored_bytes": sizes}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        if server is not None:
            server.stop()
    results["server_note"] = server_note

    print_tables(results)
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(results, handle, indent=2)


def print_tables(results: Dict[str, Any]) -> None:
    print("velk storage, Python {}".format(results["python"]))
    for label in ("small", "large"):
        entry = results[label]
        print()
        print("{} trace: {} records, {:.2f} MB plain".format(label, entry["records"], entry["document_bytes"] / MB))
        rows: List[List[str]] = []
        for name, codec in entry["codecs"].items():
            rows.append([name, "{:.3f}".format(codec["ratio"]), "{:.0f}".format(codec["compress_mb_s"]),
                         "{:.0f}".format(codec["decompress_mb_s"])])
        print(c.table(["codec", "size ratio", "compress MB/s", "decompress MB/s"], rows))
        old, new = entry["saves"]["schema 0"], entry["saves"]["current"]
        rows = [
            [name, "{:.1f}".format(save["traces_per_s"]), "{:.1f}".format(save["mb_per_s"]),
             "{:.3f}".format(save["us_per_record"]), "{:.3f}".format(save["cpu_us_per_record"]),
             "{}".format(save["stored_bytes"])]
            for name, save in (("schema 0 (plain)", old), ("current", new))
        ]
        rows.append(["current / schema 0", "{:.2f}x".format(new["traces_per_s"] / old["traces_per_s"]),
                     "{:.2f}x".format(new["mb_per_s"] / old["mb_per_s"]),
                     "{:.2f}x".format(new["us_per_record"] / old["us_per_record"]),
                     "{:.2f}x".format(new["cpu_us_per_record"] / old["cpu_us_per_record"]),
                     "{:.3f}x".format(new["stored_bytes"] / old["stored_bytes"])])
        print(c.table(["store", "traces/s", "MB/s", "us/record", "CPU us/record", "stored bytes"], rows))
    suite = results["suite"]
    old, new = suite["stored_bytes"]["schema 0"], suite["stored_bytes"]["current"]
    print()
    print("trace-heavy suite: {} traces of ~100 records: {} bytes against {} (schema 0): {:.3f}x".format(
        suite["traces"], new, old, new / old))
    print()
    if results.get("server_note"):
        print("PostgreSQL: skipped, {}".format(results["server_note"]))
        return
    rows = []
    for label in ("small", "large"):
        server = results[label].get("server")
        if server is None:
            continue
        lite, pg = server["sqlite"], server["postgres"]
        rows.append(["{} ({} records)".format(label, results[label]["records"]),
                     "{:.1f}".format(lite["traces_per_s"]), "{:.1f}".format(pg["traces_per_s"]),
                     "{:.1f}".format(lite["mb_per_s"]), "{:.1f}".format(pg["mb_per_s"]),
                     "{:.2f}x".format(pg["traces_per_s"] / lite["traces_per_s"])])
    print("saves, PostgreSQL against SQLite (MB/s of plain document; ratio: PostgreSQL / SQLite traces/s)")
    print(c.table(["trace", "SQLite traces/s", "PostgreSQL traces/s", "SQLite MB/s", "PostgreSQL MB/s",
                   "ratio"], rows))


if __name__ == "__main__":
    main()
