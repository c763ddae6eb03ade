"""Secrets stay out of traces: by name (not greedily), by structure (bytes
keys, header pairs, named tuples, os.environ, mapping proxies), by value
(URL passwords, the query of a URL, values a trace knows to be secret);
both encoders alike, and a real server's request end to end."""

from __future__ import annotations

import collections
import os
import subprocess
import sys
import textwrap
import types
import urllib.request

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velk._velk as native
import velk.db
from velk import secrets, serialize
from velk.serialize import REDACTED, Options, reference_dump_msgpack, reference_dump_msgpack_lightweight_repr

R = REDACTED


def decoded(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def full(value, options=None):
    written = native._dump_msgpack(value, options)
    assert written == reference_dump_msgpack(value, options)
    return decoded(written)


def light(value, options=None):
    written = native._dump_msgpack_lightweight_repr(value, options)
    assert written == reference_dump_msgpack_lightweight_repr(value, options)
    return decoded(written)


Cred = collections.namedtuple("Cred", "user password")

NAMES = [
    # Sensitive, in any spelling.
    ("auth", True),
    ("auth_token", True),
    ("x-api-key", True),
    ("X_API_KEY", True),
    ("apiKey", True),
    ("sessionid", True),
    ("sessionId", True),
    ("HTTP_AUTHORIZATION", True),
    ("HTTP_COOKIE", True),
    ("MY_API_TOKEN", True),
    ("db_password", True),
    ("password_confirmation", True),
    ("client_secret", True),
    ("csrftoken", True),
    ("csrf_token", True),
    ("private_key", True),
    # Ordinary names that merely look alike.
    ("author", False),
    ("authority", False),
    ("tokens", False),
    ("session_count", False),
    ("sessions_total", False),
    ("session", False),
    ("token_type", False),
    ("password_length", False),
    ("cookie_name", False),
    ("keyboard", False),
]


@pytest.mark.parametrize("name, sensitive", NAMES)
def test_names_are_matched_by_whole_words(name, sensitive):
    value = {name: "value", name.encode("latin-1"): "bytes key"}
    expected = R if sensitive else "value"
    assert full(value)[name] == expected
    assert light(value)[name] == expected
    # Bytes keys are names too (raw HTTP and ASGI headers).
    assert full(value)[name.encode("latin-1")] == (R if sensitive else "bytes key")


def test_patterns_can_be_added_and_taken_out():
    options = serialize.options_from(redact=["PIN", "!auth", "!session id"])
    value = {"pin": 1, "pin_code": 2, "auth": 3, "auth_token": 4, "session_id": 5}
    assert full(value, options) == {"pin": R, "pin_code": R, "auth": 3, "auth_token": R, "session_id": 5}
    assert full(value, serialize.options_from(redact=False)) == value


@pytest.mark.parametrize(
    "value, expected",
    [
        # Header pairs, as lists of tuples or as the pair alone.
        ([("Set-Cookie", "sid=abc"), ("Content-Type", "text/html")],
         [["Set-Cookie", R], ["Content-Type", "text/html"]]),
        ([(b"authorization", b"Bearer abc"), (b"accept", b"*/*")], [[b"authorization", R], [b"accept", b"*/*"]]),
        (["password", "hunter22"], ["password", R]),
        (("token", 1, 2), ["token", 1, 2]),
        # A named tuple keeps its field names, and so its sensitive field is redacted.
        (Cred("ann", "hunter22"), {"__type__": "test_secrets.Cred", "attributes": {"user": "ann", "password": R}}),
        # Mappings that are no dicts are walked as mappings.
        (types.MappingProxyType({"password": "x1", "user": "ann"}),
         {"__type__": "mappingproxy", "items": {"password": R, "user": "ann"}}),
        (types.SimpleNamespace(api_key="k1", user="ann"),
         {"__type__": "types.SimpleNamespace", "attributes": {"api_key": R, "user": "ann"}}),
        # The password of a URL, in any text; the query of a URL's name.
        ("postgresql://app:PW-1234@db/prod and more", "postgresql://app:<redacted>@db/prod and more"),
        ("redis://:only-pw@cache:6379/0", "redis://:<redacted>@cache:6379/0"),
        ("see https://example.com/a:b@c", "see https://example.com/a:b@c"),
        (b"amqp://guest:guestpw@mq/", b"amqp://guest:<redacted>@mq/"),
        ({"HTTP_REFERER": "https://shop/list?token=t0k3n&page=2#top"},
         {"HTTP_REFERER": "https://shop/list?token=<redacted>&page=2#top"}),
        ({"HTTP_X_FORWARDED_URI": "/login?password=pw1&next=/"},
         {"HTTP_X_FORWARDED_URI": "/login?password=<redacted>&next=/"}),
        ({"next_url": "/a?user=ann&api_key=abc&x"}, {"next_url": "/a?user=ann&api_key=<redacted>&x"}),
        ([(b"referer", b"https://x/?session_id=s1&q=a")], [[b"referer", b"https://x/?session_id=<redacted>&q=a"]]),
    ],
    ids=lambda value: repr(value)[:40],
)
def test_secrets_by_structure_and_by_value(value, expected):
    assert full(value) == expected


def test_os_environ_is_walked_with_its_sensitive_variables_redacted(monkeypatch):
    monkeypatch.setenv("VELK_TEST_API_TOKEN", "tok-12345")
    monkeypatch.setenv("VELK_TEST_HOME", "/home/ann")
    recorded = full(os.environ)
    assert recorded["__type__"] == "os._Environ"
    assert recorded["items"]["VELK_TEST_API_TOKEN"] == R
    assert recorded["items"]["VELK_TEST_HOME"] == "/home/ann"
    assert "tok-12345" not in repr(light({"env": os.environ}))


def test_known_secret_values_are_replaced_wherever_they_occur():
    options = serialize.options_from(secret_values=["s3cr3t-v4lue", "ab"])
    value = {
        "user": "a s3cr3t-v4lue b",
        "s3cr3t-v4lue": 1,
        "raw": b"x s3cr3t-v4lue y",
        "error": ValueError("bad s3cr3t-v4lue"),
        "short": "ab ab",
    }
    recorded = full(value, options)
    assert recorded["user"] == "a <redacted> b"
    assert recorded["<redacted>"] == 1
    assert recorded["raw"] == b"x <redacted> y"
    assert recorded["error"]["repr"] == "ValueError('bad <redacted>')"
    # Too short to be replaced everywhere: only its name would hide it.
    assert recorded["short"] == "ab ab"
    assert light(value, options)["user"] == "a <redacted> b"


def test_request_secrets_are_what_the_request_carries():
    environ = {
        "QUERY_STRING": "password=pa%24%24word&page=2&next=https%3A%2F%2Fu%3Aurlpw1%40h%2F",
        "HTTP_AUTHORIZATION": "Basic YW5uZTpoaWRkZW5wdw==",  # anne:hiddenpw
        "HTTP_COOKIE": "sid=cookie-value-1; theme=dark",
        "HTTP_REFERER": "https://shop/?token=referer-tok",
        "HTTP_X_API_KEY": "header-key-1",
        "HTTP_ACCEPT": "text/html",
    }
    found = secrets.request_secrets(environ)
    for secret in ("pa$$word", "pa%24%24word", "hiddenpw", "YW5uZTpoaWRkZW5wdw==", "cookie-value-1", "referer-tok",
                   "header-key-1", "urlpw1"):
        assert secret in found
    assert "text/html" not in found and "dark" in found and "2" not in found
    assert "anne" not in found  # the user's name is no secret


MULTIPART = (
    b"--XyZ\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nann\r\n"
    b"--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nmp-secret-1\r\n"
    b"--XyZ\r\nContent-Disposition: form-data; name=\"token\"; filename=\"t.txt\"\r\n\r\nfile-body\r\n"
    b"--XyZ--\r\n"
)


@pytest.mark.parametrize(
    "content_type, body, complete, expected, absent",
    [
        ("application/x-www-form-urlencoded", b"user=ann&password=pw%21long&note=x", True, ["pw!long", "pw%21long"],
         ["ann", "x"]),
        # Read in part: the field cut short is left for the next read.
        ("application/x-www-form-urlencoded", b"password=first-pw&token=half-of-it", False, ["first-pw"],
         ["half-of-it"]),
        ("application/x-www-form-urlencoded; charset=utf-8", b"next=https%3A%2F%2Fu%3Aurl-pw-1%40h%2F", True,
         ["url-pw-1"], []),
        ('multipart/form-data; boundary="XyZ"', MULTIPART, True, ["mp-secret-1"], ["ann", "file-body"]),
        ("application/json", b'{"user": "ann", "auth": {"password": "json-pw-1"}, "items": [{"apiKey": "k-9999"}]}',
         True, ["json-pw-1", "k-9999"], ["ann"]),
        ("application/json", b'{"password": "json-pw-1"', False, [], ["json-pw-1"]),
        ("text/plain", b"password=plain-pw-1", True, [], ["plain-pw-1"]),
    ],
)
def test_the_secrets_of_a_body_are_the_values_of_its_sensitive_fields(content_type, body, complete, expected,
                                                                     absent):
    found = secrets.body_secrets(content_type, body, complete)
    for value in expected:
        assert value in found
    for value in absent:
        assert value not in found


class _Stream:
    """A server's input stream that gives at most ``chunk`` bytes a read."""

    def __init__(self, data, chunk):
        self.data, self.chunk, self.extra = data, chunk, "the stream's own"

    def read(self, size=-1):
        size = self.chunk if size is None or size < 0 else min(size, self.chunk)
        taken, self.data = self.data[:size], self.data[size:]
        return taken


@pytest.mark.parametrize("chunk", [1, 7, 10_000])
def test_a_form_read_in_pieces_registers_its_secrets_before_the_application_has_them(chunk):
    from velk.middleware import _WatchedInput

    class Registry:
        def __init__(self):
            self.secrets = []

        def add_secrets(self, values):
            self.secrets.extend(values)

    body = b"note=hello&password=piece-pw-1&token=piece-tok-2"
    registry = Registry()
    stream = _WatchedInput(_Stream(body, chunk), registry, "application/x-www-form-urlencoded", len(body),
                           secrets.DEFAULT_PATTERNS)
    read = b""
    while True:
        piece = stream.read(5)
        if not piece:
            break
        read += piece
        # A field is registered as soon as it has been read whole.
        for name, value in (pair.split(b"=") for pair in read.split(b"&")[:-1]):
            if name in (b"password", b"token"):
                assert value.decode() in registry.secrets
    assert read == body  # the application reads the body unchanged
    assert {"piece-pw-1", "piece-tok-2"} <= set(registry.secrets) and "hello" not in registry.secrets
    assert len(registry.secrets) == len(set(registry.secrets))
    assert stream.extra == "the stream's own"


TRACED_PROGRAM = """
import os, sys
import velk

def seen(value):
    return value

def holder(id_latevalue3):
    return 1

with velk.trace(sys.argv[1], secrets=["given-secret-1"]) as profiler:
    seen("a given-secret-1 b")
    seen(os.environ["UNRELATED"])
    seen("late-value-2 before")
    holder(1)
    seen({"key_latevalue3": [1]})
    profiler.add_secrets(["late-value-2", "latevalue3"])
    seen({"late-value-2": "after late-value-2"})
    holder(2)
    seen({"key_latevalue3": [2]})
"""


def test_a_program_s_given_environment_and_late_secrets_are_replaced(tmp_path):
    script = tmp_path / "traced.py"
    script.write_text(TRACED_PROGRAM)
    db = str(tmp_path / "traces.sqlite3")
    env = dict(os.environ, MY_SERVICE_TOKEN="env-token-77", UNRELATED="x env-token-77 y")
    ran = subprocess.run([sys.executable, str(script), db], env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    [summary] = velk.db.list_traces(db)
    export = subprocess.run([sys.executable, "-m", "velk", "export", "--db", db, "-o", "-", summary.trace_id],
                            capture_output=True, text=True, timeout=120, env=env)
    assert export.returncode == 0, export.stderr
    text = export.stdout
    assert "given-secret-1" not in text and "env-token-77" not in text
    assert "a <redacted> b" in text and "x <redacted> y" in text
    # Recorded before it was known, then replaced in values and names alike.
    assert "late-value-2 before" in text
    # (its call, and its return with the locals)
    assert "after <redacted>" in text and text.count("late-value-2") == 3
    # Names met before (a variable's, a dict's key) are masked from then on:
    # the earlier calls' locals (at the call and the return) and returned
    # value keep them.
    assert text.count("id_latevalue3") == 2 and text.count("key_latevalue3") == 3
    assert "id_<redacted>" in text and "key_<redacted>" in text


texts = st.lists(st.sampled_from(list("ab:/@?#&=. \u00a0\tpxé") + ["://", "token=", "pw"]), max_size=20).map("".join)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    value=st.dictionaries(texts | st.binary(max_size=12), texts | st.binary(max_size=20), max_size=5)
    | st.lists(st.tuples(texts, texts), max_size=3),
    secret_values=st.lists(st.text(alphabet="ab:/@p", min_size=3, max_size=6), max_size=3),
)
def test_both_encoders_mask_alike(value, secret_values):
    options = serialize.options_from(redact=["pw"], secret_values=secret_values)
    assert native._dump_msgpack(value, options) == reference_dump_msgpack(value, options)
    assert native._dump_msgpack_lightweight_repr(value, options) == reference_dump_msgpack_lightweight_repr(
        value, options)


SERVED_APP = """
import sys
import urllib.parse
import waitress
from velk.middleware import VelkMiddleware

def handler(environ):
    # Copies of what the request carries, under names that say nothing.
    user = environ.get("QUERY_STRING", "")
    header = environ.get("HTTP_AUTHORIZATION", "")
    crumbs = environ.get("HTTP_COOKIE", "")
    came_from = environ.get("HTTP_REFERER", "")
    pairs = [("Authorization", header), ("Accept", "text/plain")]
    # The form as the application reads it, and a field copied out of it.
    body = environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
    fields = urllib.parse.parse_qs(body.decode())
    chosen = fields["passwd"][0]
    return [user, header, crumbs, came_from, pairs, body, chosen]

def app(environ, start_response):
    handler(environ)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"ok"]

waitress.serve(VelkMiddleware(app, db_path=sys.argv[1]), host="127.0.0.1", port=int(sys.argv[2]), threads=2,
               _quiet=True)
"""

REQUEST_SECRETS = ["Pa55word-q", "bearer-tok-9", "cookie-val-7", "ref-tok-3", "Form-pw-55"]


def test_a_real_request_leaves_no_secret_in_the_database_show_or_export(tmp_path):
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    db = tmp_path / "traces.sqlite3"
    script = tmp_path / "served.py"
    script.write_text(textwrap.dedent(SERVED_APP))
    server = subprocess.Popen([sys.executable, str(script), str(db), str(port)], cwd=tmp_path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        request = urllib.request.Request(
            "http://127.0.0.1:{}/login?password=Pa55word-q&page=1".format(port),
            data=b"note=hello&passwd=Form-pw-55",
            headers={"Authorization": "Bearer bearer-tok-9", "Cookie": "sid=cookie-val-7",
                     "Referer": "https://shop/?token=ref-tok-3"},
        )
        import time

        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(request, timeout=30) as response:
                    assert response.read() == b"ok"
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        # The trace is saved as the response ends; wait for it.
        while True:
            try:
                if db.exists() and velk.db.list_traces(str(db)):
                    break
            except velk.db.VelkDatabaseError:
                pass  # made, not yet written
            assert time.monotonic() < deadline, "no trace was saved"
            time.sleep(0.1)
    finally:
        server.terminate()
        server.wait(timeout=60)
    [summary] = velk.db.list_traces(str(db))
    documents = velk.db.load_trace_documents(str(db), summary.trace_id)
    assert any(b"handler" in document for document in documents)
    raw_file = db.read_bytes()
    for run in (["show", "--db", str(db), summary.trace_id], ["export", "--db", str(db), "-o", "-", summary.trace_id]):
        shown = subprocess.run([sys.executable, "-m", "velk", *run], capture_output=True, text=True, timeout=120)
        assert shown.returncode == 0, shown.stderr
        for secret in REQUEST_SECRETS:
            assert secret not in shown.stdout
    for secret in REQUEST_SECRETS:
        assert all(secret.encode() not in document for document in documents), secret
        assert secret.encode() not in raw_file
    # What was recorded is there, masked.
    export = subprocess.run([sys.executable, "-m", "velk", "export", "--db", str(db), "-o", "-", summary.trace_id],
                            capture_output=True, text=True, timeout=120).stdout
    assert "page=1" in export and "note=hello" in export and "passwd=<redacted>" in export


@pytest.mark.parametrize(
    "content_type, length, watched",
    [
        ("application/x-www-form-urlencoded", 10, True),
        ("multipart/form-data; boundary=x", None, True),
        ("application/json; charset=utf-8", 10, True),
        # JSON by another name (JSON:API, problem details): what body_secrets reads as JSON.
        ("application/vnd.api+json", 10, True),
        ("application/problem+JSON", None, True),
        ("text/plain", 10, False),
        ("application/octet-stream", None, False),
        ("application/json", 0, False),
    ],
)
def test_the_bodies_searched_are_those_whose_secrets_can_be_read(content_type, length, watched):
    from velk.middleware import body_is_watched

    assert body_is_watched(content_type, length) is watched
