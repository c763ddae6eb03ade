"""The PostgreSQL store against a real server, in what is its own (the
behaviours both stores share are in test_stores.py): its schema and its
migrations, its locks and refusals, kept connections, and locations whose
passwords never show."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time

import pytest

from companion_support import frame_record, trace_document
from storage_support import SUITE, in_tmp, large_document, records_of_a_test, unsaved_for  # noqa: F401 (fixture)
from postgres_support import fresh_database, password_of, query, with_port  # noqa: F401 (fixture)
from velk import db
from velk.storage import shown, without_password


# ------------------------------------------------------ summaries


def test_schema_1_gets_the_summaries_of_its_traces_by_the_first_write(fresh_database):
    from velk import postgres_store
    from velk.storage import encode_document

    # The layout of schema version 1, with traces stored as that velk stored them.
    query(fresh_database, "CREATE SCHEMA velk")
    query(fresh_database, "CREATE TABLE velk.meta (name text PRIMARY KEY, value text NOT NULL)")
    query(fresh_database, "INSERT INTO velk.meta VALUES ('application', 'velk'), ('schema_version', '1')")
    for statement in postgres_store._MIGRATIONS[1]:
        query(fresh_database, statement)
    documents = {}
    for number, (trace_id, source, outcome, exception, cut) in enumerate(SUITE):
        records = records_of_a_test(source, outcome, exception, cut) if outcome else [frame_record("call", "a.f", "f1")]
        document = trace_document(trace_id, records, source=source)
        documents[trace_id] = document
        stored = encode_document(document)
        query(fresh_database, "INSERT INTO velk.traces (trace_id, created_at, source, record_count, documents)"
              " VALUES (%s, %s, %s, %s, 1)", (trace_id, 1.7e9 + number, source, db.count_records(document)[1]))
        query(fresh_database, "INSERT INTO velk.trace_documents (trace_id, seq, created_at, source, record_count,"
              " document, codec, size, chunks) VALUES (%s, 1, %s, %s, %s, %s, %s, %s, 1)",
              (trace_id, 1.7e9 + number, source, db.count_records(document)[1], stored.chunks[0], stored.codec,
               stored.size))
    expected = [(trace_id, outcome, exception, cut) for trace_id, _, outcome, exception, cut in SUITE]
    # Read without a write: the outcomes are read from the documents.
    assert [(s.trace_id, s.outcome) for s in db.list_traces(fresh_database)] == [e[:2] for e in expected]
    assert query(fresh_database, "SELECT value FROM velk.meta WHERE name = 'schema_version'") == [("1",)]
    db.check_database(fresh_database)
    assert query(fresh_database, "SELECT value FROM velk.meta WHERE name = 'schema_version'") == [
        (str(db.SCHEMA_VERSION),)]
    summaries = db.list_traces(fresh_database)
    assert [(s.trace_id, s.outcome, s.exception_type, s.cut) for s in summaries] == expected
    assert [s.size for s in summaries] == [len(documents[trace_id]) for trace_id, *_ in SUITE]


def test_damaged_stored_form_is_a_corrupt_trace(fresh_database):
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=large_document("trc_A"))
    for damage, message in [
        ("UPDATE velk.trace_documents SET codec = 'brotli'", "unknown codec"),
        ("UPDATE velk.trace_documents SET codec = 'zlib', chunks = 3", "of its 3 chunks are stored"),
        ("UPDATE velk.trace_documents SET chunks = 1, size = 10", "more than the 10 bytes"),
    ]:
        query(fresh_database, damage)
        with pytest.raises(db.CorruptTrace, match=message):
            db.load_trace_documents(fresh_database, "trc_A")


# ------------------------------------------------------ the schema


def test_velk_keeps_to_its_own_schema(fresh_database):
    # Tables of the database's owners that share velk's table names.
    query(fresh_database, "CREATE TABLE public.traces (id int PRIMARY KEY, note text)")
    query(fresh_database, "INSERT INTO public.traces VALUES (1, 'theirs')")
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    assert query(fresh_database, "SELECT * FROM public.traces") == [(1, "theirs")]
    assert query(fresh_database, "SELECT name, value FROM velk.meta ORDER BY name") == [
        ("application", "velk"), ("schema_version", str(db.SCHEMA_VERSION))]
    indexes = {row[0] for row in query(fresh_database, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'velk'")}
    assert any("(source, created_at)" in definition for definition in indexes)


def test_listing_the_latest_traces_of_a_source_is_served_by_an_index(fresh_database):
    from postgres_support import admin

    for number in range(50):
        db.save_trace_in_sqlite(fresh_database, "trc_{}".format(number), msgpack=b"x")
    with admin(fresh_database) as connection:
        # A table this small is read whole by choice; without that choice
        # the plan shows whether an index gives the rows in order.
        connection.execute("SET enable_seqscan = off")
        connection.execute("SET enable_bitmapscan = off")
        plan = "\n".join(row[0] for row in connection.execute(
            "EXPLAIN SELECT trace_id FROM velk.traces WHERE source = %s ORDER BY created_at DESC LIMIT 10",
            ("pytest",)))
    assert "traces_by_source_and_time" in plan and "Sort" not in plan, plan


def test_schema_of_an_older_velk_is_migrated_by_the_first_save(fresh_database):
    # Schema version 0: velk's marker and no tables yet.
    query(fresh_database, "CREATE SCHEMA velk")
    query(fresh_database, "CREATE TABLE velk.meta (name text PRIMARY KEY, value text NOT NULL)")
    query(fresh_database, "INSERT INTO velk.meta VALUES ('application', 'velk'), ('schema_version', '0')")
    assert db.can_save_to(fresh_database) and db.is_velk_database(fresh_database)
    assert db.list_traces(fresh_database) == []
    with pytest.raises(db.UnknownTrace):
        db.load_trace(fresh_database, "trc_A")
    assert query(fresh_database, "SELECT value FROM velk.meta WHERE name = 'schema_version'") == [("0",)]
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    assert query(fresh_database, "SELECT value FROM velk.meta WHERE name = 'schema_version'") == [
        (str(db.SCHEMA_VERSION),)]
    assert [s.trace_id for s in db.list_traces(fresh_database)] == ["trc_A"]


def test_newer_schema_is_refused_with_one_line_and_kept(fresh_database, in_tmp, capsys):
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    query(fresh_database, "UPDATE velk.meta SET value = '7' WHERE name = 'schema_version'")
    for action in (db.list_traces, lambda url: db.load_trace(url, "trc_A"), db.check_database):
        with pytest.raises(db.NewerDatabase) as raised:
            action(fresh_database)
        assert "schema version 7" in str(raised.value) and "\n" not in str(raised.value)
    assert not db.can_save_to(fresh_database) and not db.is_velk_database(fresh_database)
    db.save_trace_in_sqlite(fresh_database, "trc_B", msgpack=trace_document("trc_B"))
    assert "newer velk" in capsys.readouterr().err
    assert query(fresh_database, "SELECT value FROM velk.meta WHERE name = 'schema_version'") == [("7",)]
    assert query(fresh_database, "SELECT trace_id FROM velk.traces") == [("trc_A",)]


@pytest.mark.parametrize(
    "statements",
    [
        ["CREATE SCHEMA velk", "CREATE TABLE velk.orders (id int)"],
        ["CREATE SCHEMA velk", "CREATE TABLE velk.meta (name text, value text)",
         "INSERT INTO velk.meta VALUES ('application', 'someone else')"],
        ["CREATE SCHEMA velk", "CREATE SEQUENCE velk.counter"],
    ],
    ids=["other-tables", "other-marker", "other-objects"],
)
def test_schema_named_velk_of_something_else_is_left_alone(fresh_database, in_tmp, capsys, statements):
    for statement in statements:
        query(fresh_database, statement)
    with pytest.raises(db.NotAVelkDatabase, match="not a velk database"):
        db.check_database(fresh_database)
    with pytest.raises(db.NotAVelkDatabase):
        db.list_traces(fresh_database)
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    assert "not a velk database" in capsys.readouterr().err
    tables = query(fresh_database, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'velk'")
    assert "traces" not in {name for (name,) in tables}


def test_reading_a_database_without_traces_does_not_create_anything(fresh_database):
    with pytest.raises(db.NotAVelkDatabase, match="no velk traces"):
        db.list_traces(fresh_database)
    assert query(fresh_database, "SELECT 1 FROM pg_namespace WHERE nspname = 'velk'") == []
    assert db.can_save_to(fresh_database) and not db.is_velk_database(fresh_database)


# ------------------------------------------------------ locks and refusals


def hold_lock(url):
    import psycopg

    connection = psycopg.connect(url)
    connection.execute("LOCK TABLE velk.traces IN ACCESS EXCLUSIVE MODE")
    return connection


def test_held_lock_makes_the_save_wait_then_keep_the_document_in_a_file(fresh_database, in_tmp, capsys):
    db.check_database(fresh_database)
    holder = hold_lock(fresh_database)
    try:
        with pytest.raises(db.DatabaseLocked, match="locked by another process"):
            db.check_database(fresh_database, timeout=0.5)
        document = trace_document("trc_A")
        db.save_trace_in_sqlite(fresh_database, "trc_A", timeout=0.5, msgpack=document)
    finally:
        holder.close()
    [entry] = unsaved_for(fresh_database)
    assert "locked by another process" in entry.reason
    assert os.path.dirname(entry.file) == str(in_tmp / ".velk")
    assert "python -m velk import" in capsys.readouterr().err
    result = db.import_unsaved(entry.file, fresh_database)
    assert result.added == 1 and db.load_trace_documents(fresh_database, "trc_A") == [document]


def test_save_waits_for_a_lock_that_is_released(fresh_database, in_tmp):
    db.check_database(fresh_database)
    holder = hold_lock(fresh_database)
    done = threading.Event()
    saver = threading.Thread(
        target=lambda: (db.save_trace_in_sqlite(fresh_database, "trc_A", timeout=120,
                                                msgpack=trace_document("trc_A")), done.set()))
    try:
        saver.start()
        deadline = time.monotonic() + 60
        while not query(fresh_database, "SELECT 1 FROM pg_stat_activity WHERE application_name = 'velk'"
                                        " AND wait_event_type = 'Lock'"):
            assert time.monotonic() < deadline, "the save never waited for the lock"
            assert not done.is_set(), "the save did not wait for the lock"
            time.sleep(0.05)
    finally:
        holder.close()
    saver.join(120)
    assert done.is_set()
    assert [s.trace_id for s in db.list_traces(fresh_database)] == ["trc_A"]
    assert unsaved_for(fresh_database) == []


# Another process's save of one document (its saves go through a writer
# thread of its own).
OTHER_PROCESS_SAVE = (
    "import sys\n"
    "from velk import db\n"
    "with open(sys.argv[3], 'rb') as document:\n"
    "    db.save_trace(sys.argv[1], sys.argv[2], msgpack=document.read())\n"
)


def test_schema_made_by_another_process_between_two_looks_is_taken_as_ours(fresh_database, tmp_path, monkeypatch):
    # Two processes save into a new database at once: the other one commits
    # the schema after this one found no velk tables but before it looked
    # whether the schema is there at all.
    from velk import postgres_store

    connect = postgres_store.PostgresStore._connect
    made = []
    document = tmp_path / "other.msgpack"
    document.write_bytes(trace_document("trc_other"))

    class CursorThatLetsTheOtherFinish:
        def __init__(self, cursor):
            self._cursor = cursor

        def __getattr__(self, name):
            return getattr(self._cursor, name)

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return self._cursor.__exit__(*exc_info)

        def execute(self, statement, *args):
            result = self._cursor.execute(statement, *args)
            if "pg_catalog.pg_attribute" in statement and not made:
                made.append(subprocess.run(
                    [sys.executable, "-c", OTHER_PROCESS_SAVE, fresh_database, "trc_other", str(document)],
                    capture_output=True, text=True, timeout=120,
                ))
            return result

    class ConnectionOfThisProcess:
        def __init__(self, connection):
            self._connection = connection

        def __getattr__(self, name):
            return getattr(self._connection, name)

        def cursor(self, *args, **kwargs):
            return CursorThatLetsTheOtherFinish(self._connection.cursor(*args, **kwargs))

    def first_connection_watched(store, error_class):
        connection = connect(store, error_class)
        return ConnectionOfThisProcess(connection) if not made else connection

    monkeypatch.setattr(postgres_store.PostgresStore, "_connect", first_connection_watched)
    db.save_trace_in_sqlite(fresh_database, "trc_this", msgpack=trace_document("trc_this"))
    [other] = made
    assert other.returncode == 0, other.stderr[-3000:]
    assert sorted(s.trace_id for s in db.list_traces(fresh_database)) == ["trc_other", "trc_this"]
    assert unsaved_for(fresh_database) == []


def test_read_only_database_is_refused_by_the_check_and_the_save_keeps_the_records(fresh_database, in_tmp, capsys):
    db.check_database(fresh_database)
    name = fresh_database.rsplit("/", 1)[1]
    query(fresh_database, 'ALTER DATABASE "{}" SET default_transaction_read_only = on'.format(name))
    from velk.postgres_store import close_idle_connections

    close_idle_connections()
    with pytest.raises(db.DatabaseUnwritable, match="read-only transaction"):
        db.check_database(fresh_database)
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    [entry] = unsaved_for(fresh_database)
    assert "read-only" in entry.reason


@pytest.fixture
def other_role(fresh_database):
    """The URL of fresh_database for a role of its own that was granted
    nothing (its name needs quoting in SQL), and that role's name."""
    import uuid
    from urllib.parse import quote, urlsplit, urlunsplit

    from velk.postgres_store import close_idle_connections

    role = "Velk-Reader {}".format(uuid.uuid4().hex[:8])
    query(fresh_database, 'CREATE ROLE "{}" LOGIN PASSWORD \'other-secret\''.format(role))
    parts = urlsplit(fresh_database)
    netloc = "{}:other-secret@{}:{}".format(quote(role, safe=""), parts.hostname, parts.port)
    try:
        yield urlunsplit((parts.scheme, netloc, parts.path, "", "")), role
    finally:
        close_idle_connections()
        query(fresh_database, 'DROP OWNED BY "{}"'.format(role))
        query(fresh_database, 'DROP ROLE "{}"'.format(role))


GRANTS_GIVEN = ['GRANT USAGE ON SCHEMA velk TO "{role}"', 'GRANT SELECT ON ALL TABLES IN SCHEMA velk TO "{role}"']


@pytest.mark.parametrize(
    "operation, given, lacking",
    [
        ("read", 0, "privileges on the schema velk"),
        ("read", 1, "privileges on the schema velk"),
        ("write", 0, "privileges on the schema velk"),
        ("write", 1, "privileges on the schema velk"),
        ("write", 2, "privileges on the schema velk"),
        ("create", 0, "the privilege to create the schema velk"),
    ],
    ids=["read-nothing", "read-usage", "write-nothing", "write-usage", "write-select", "create"],
)
def test_role_without_privileges_is_told_which_grants_are_missing(fresh_database, other_role, in_tmp, capsys,
                                                                  operation, given, lacking):
    url, role = other_role
    if operation != "create":
        db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))  # velk's, by its owner
    for statement in GRANTS_GIVEN[:given]:
        query(fresh_database, statement.format(role=role))
    action = (lambda: db.list_traces(url)) if operation == "read" else (lambda: db.check_database(url))
    with pytest.raises(db.VelkDatabaseError) as raised:
        action()
    message = str(raised.value)
    assert "something else" not in message and "\n" not in message and "other-secret" not in message, message
    assert 'the role "{}" lacks {}'.format(role, lacking) in message, message
    if operation != "read":
        # A save says so too, and keeps the records in a file.
        db.save_trace_in_sqlite(url, "trc_B", msgpack=trace_document("trc_B"))
        [entry] = unsaved_for(url)
        assert 'the role "{}" lacks {}'.format(role, lacking) in entry.reason
    # The statements it names are the ones that were missing: granted, the
    # operation goes through.
    grants = message.split("an owner of the schema can grant them: ", 1)[1].split("; ")
    assert grants and all(grant.startswith("GRANT ") for grant in grants), message
    for grant in grants:
        query(fresh_database, grant)
    action()


def test_connection_dropped_while_idle_is_replaced_without_losing_a_save(fresh_database, in_tmp):
    db.save_trace_in_sqlite(fresh_database, "trc_A", msgpack=trace_document("trc_A"))
    # An administrator (or a server restart) ends velk's idle connections.
    name = fresh_database.rsplit("/", 1)[1]
    ended = query(fresh_database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                  " WHERE datname = %s AND application_name = 'velk'", (name,))
    assert ended and all(flag for (flag,) in ended)
    db.save_trace_in_sqlite(fresh_database, "trc_B", msgpack=trace_document("trc_B"))
    query(fresh_database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                          " WHERE datname = %s AND application_name = 'velk'", (name,))
    assert [s.trace_id for s in db.list_traces(fresh_database)] == ["trc_A", "trc_B"]
    assert unsaved_for(fresh_database) == []


def test_forked_child_saves_over_its_own_connection(fresh_database, in_tmp):
    db.save_trace_in_sqlite(fresh_database, "trc_parent", msgpack=trace_document("trc_parent"))
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            db.save_trace_in_sqlite(fresh_database, "trc_child", msgpack=trace_document("trc_child"))
            status = 0 if not unsaved_for(fresh_database) else 3
        finally:
            os._exit(status)
    _, wait_status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(wait_status) == 0
    # The parent's kept connection was neither used nor closed by the child.
    db.save_trace_in_sqlite(fresh_database, "trc_parent", msgpack=trace_document("trc_parent", source="again"))
    assert sorted(s.trace_id for s in db.list_traces(fresh_database)) == ["trc_child", "trc_parent"]
    assert len(db.load_trace_documents(fresh_database, "trc_parent")) == 2
    assert unsaved_for(fresh_database) == []


def test_nul_in_a_trace_id_keeps_the_records_in_a_file(fresh_database, in_tmp, capsys):
    db.save_trace_in_sqlite(fresh_database, "trc_\x00x", msgpack=trace_document("trc_x"))
    [entry] = unsaved_for(fresh_database)
    assert "NUL" in entry.reason


# ------------------------------------------------------ passwords


@pytest.mark.parametrize(
    "url, expected",
    [
        ("postgresql://ann:s3cret@db.example:5432/traces", "postgresql://ann:***@db.example:5432/traces"),
        ("postgres://ann:p@ss:w/rd?x@db/traces", "postgres://ann:***@db/traces"),
        ("postgresql://ann@db/traces?password=s3cret&sslmode=require",
         "postgresql://ann@db/traces?password=***&sslmode=require"),
        ("postgresql://ann:%73ecret@/traces?host=/run/pg", "postgresql://ann:***@/traces?host=/run/pg"),
        ("postgresql://db/traces", "postgresql://db/traces"),
    ],
    ids=["plain", "raw-specials", "query-parameter", "encoded-socket", "none"],
)
def test_passwords_never_show(url, expected):
    assert shown(url) == expected
    kept = without_password(url)
    assert ":***" not in kept and "s3cret" not in kept and "ss:w" not in kept
    assert "password" not in kept


def test_password_stays_out_of_messages_files_and_stored_sources(fresh_database, in_tmp, capsys):
    secret = password_of(fresh_database)
    assert secret
    unreachable = with_port(fresh_database, "127.0.0.1", 9)  # the discard port: nothing listens
    with pytest.raises(db.VelkDatabaseError) as raised:
        db.check_database(unreachable, timeout=2)
    db.save_trace_in_sqlite(unreachable, "trc_A", timeout=2, msgpack=trace_document("trc_A"))
    [entry] = unsaved_for(unreachable)
    err = capsys.readouterr().err
    with open(entry.file, "rb") as handle:
        content = handle.read()
    for text in (str(raised.value), err, entry.file, entry.reason):
        assert secret not in text
    assert secret.encode() not in content
    # The file names the server without the password: libpq finds it in the
    # environment or the password file when the file is loaded.
    from velk import fallback

    recorded = fallback.read_unsaved(entry.file).database
    assert recorded == without_password(unreachable) and "127.0.0.1:9" in recorded
