"""What velk keeps out of traces: the rules of redaction, in one place.

Both value encoders (the native one mirrors these rules, the reference one
in ``velk.serialize`` calls them), the middleware and the profiler's options
read them from here.

By name. A name (a map key, str or bytes; an attribute's or a local's
name; the first item of a two-item pair, as in a list of HTTP headers) is
sensitive when its words hold one of the ``patterns``: the words of a name
are its runs of letters and of digits, split at any other character and
where a lower-case letter meets an upper-case one (``HTTP_X_API_KEY``,
``xApiKey`` and ``x-api-key`` are all ``x api key``), folded to lower case.
A pattern is one or more words (``"api key"``); it must be found as whole
words, and not be followed by a word that makes the name a description of
the secret rather than the secret (``session id`` is sensitive,
``session_count`` and ``token_type`` are not; ``author`` and ``tokens`` are
other words than ``auth`` and ``token``). The value under a sensitive name is
written as ``"<redacted>"``. The names in ``SENSITIVE_KEYS`` (a WSGI
request's query string) are redacted as they are.

By value. The texts velk writes (values, keys, reprs) and bytes have the
password of any URL in them masked (``postgresql://app:<redacted>@db/x``),
and, under a name that holds a URL (``HTTP_REFERER``, ``*_URI``,
``*_URL``), the values of query parameters with sensitive names. A trace
may also know secret values (the middleware registers a request's
credentials, cookie values and sensitive parameters; ``velk.trace(secrets=
[...])``; the values of sensitive environment variables): any of them met
in a text or bytes is replaced by ``"<redacted>"``, the rest of the text
kept.
"""

from __future__ import annotations

import base64
import binascii
import functools
import os
import re
from typing import Any, Iterable, List, Mapping, Optional, Sequence, Tuple, Union
from urllib.parse import unquote

__all__ = [
    "REDACTED",
    "DEFAULT_PATTERNS",
    "SENSITIVE_KEYS",
    "DESCRIBING_WORDS",
    "URL_NAME_WORDS",
    "SHORTEST_SECRET",
    "patterns_from",
    "name_words",
    "is_sensitive_name",
    "is_url_name",
    "mask_text",
    "mask_query",
    "environment_secrets",
    "url_secrets",
    "request_secrets",
    "scope_secrets",
    "body_secrets",
    "LONGEST_BODY_SEARCHED",
]

REDACTED = "<redacted>"

#: The names whose values are never recorded, as word patterns.
DEFAULT_PATTERNS: Tuple[str, ...] = (
    "password",
    "passwords",
    "passwd",
    "passphrase",
    "secret",
    "secrets",
    "token",
    "auth",
    "authorization",
    "authentication",
    "oauth",
    "cookie",
    "cookies",
    "sessionid",
    "session id",
    "session key",
    "csrf",
    "csrftoken",
    "xsrf",
    "credential",
    "credentials",
    "apikey",
    "api key",
    "privatekey",
    "private key",
)

#: Names redacted as they are (a WSGI request's query string and URIs).
SENSITIVE_KEYS: Tuple[str, ...] = ("QUERY_STRING", "RAW_URI", "REQUEST_URI")

#: A word after a pattern that makes the name describe the secret, not hold
#: it: ``password_length``, ``session_count``, ``token_type``, ``cookie_name``.
DESCRIBING_WORDS = frozenset(
    (
        "count",
        "counts",
        "total",
        "num",
        "number",
        "len",
        "length",
        "size",
        "type",
        "types",
        "name",
        "names",
        "timeout",
        "ttl",
        "expiry",
        "expires",
        "max",
        "min",
        "limit",
        "enabled",
        "url",
        "uri",
        "path",
        "file",
    )
)

#: The last word of a name whose value is a URL (its query parameters are
#: masked by name).
URL_NAME_WORDS = frozenset(("uri", "url", "referer", "referrer"))

#: Shorter values are not replaced wherever they occur (a two-letter secret
#: would blank out half of a trace); their names still hide them.
SHORTEST_SECRET = 4

_WORDS = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")


def name_words(name: Union[str, bytes, bytearray]) -> Tuple[str, ...]:
    """The words of a name, folded to lower case (see the module's
    documentation); bytes are read as Latin-1."""
    if isinstance(name, (bytes, bytearray)):
        return _words_of(bytes(name).decode("latin-1"))
    return _words_of(str.__str__(name))


@functools.lru_cache(maxsize=4096)
def _words_of(text: str) -> Tuple[str, ...]:
    words: List[str] = []
    for run in re.split(r"[^A-Za-z0-9]+", text):
        words.extend(word.lower() for word in _WORDS.findall(run))
    return tuple(words)


def patterns_from(redact: Any = True) -> Tuple[str, ...]:
    """The patterns of a profiler's ``redact`` setting: True (the default
    ones), False or None (none), or a list of name parts: each added to the
    default patterns, or, written ``"!part"``, taken out of them."""
    if redact is True:
        return DEFAULT_PATTERNS
    if redact is False or redact is None:
        return ()
    if isinstance(redact, (str, bytes)):
        raise TypeError("redact must be True, False or a list of name parts, not a single string")
    patterns = list(DEFAULT_PATTERNS)
    for part in list(redact):
        if not isinstance(part, str):
            raise TypeError("redact must hold str name parts, not {}".format(type(part).__name__))
        remove = part.startswith("!")
        words = " ".join(name_words(part[1:] if remove else part))
        if not words:
            continue
        if remove:
            patterns = [pattern for pattern in patterns if pattern != words]
        elif words not in patterns:
            patterns.append(words)
    return tuple(patterns)


def _split_patterns(patterns: Sequence[str]) -> List[Tuple[str, ...]]:
    return [tuple(pattern.split()) for pattern in patterns if pattern.split()]


def is_sensitive_name(name: Any, patterns: Sequence[str], keys: Sequence[str] = SENSITIVE_KEYS) -> bool:
    """Whether the value under ``name`` (a str or bytes) is redacted."""
    if type(name) is not str and not issubclass(type(name), (str, bytes, bytearray)):
        return False
    if issubclass(type(name), str):
        for exact in keys:
            if str.__eq__(name, exact):
                return True
    if not patterns:
        return False
    return _sensitive_words(name_words(name), tuple(patterns))


@functools.lru_cache(maxsize=4096)
def _sensitive_words(words: Tuple[str, ...], patterns: Tuple[str, ...]) -> bool:
    for pattern in _split_patterns(patterns):
        size = len(pattern)
        for start in range(len(words) - size + 1):
            if words[start : start + size] == pattern:
                following = words[start + size] if start + size < len(words) else None
                if following not in DESCRIBING_WORDS:
                    return True
    return False


def is_url_name(name: Any) -> bool:
    """Whether the value under ``name`` is a URL whose query parameters are
    masked by name (``HTTP_REFERER``, ``HTTP_X_FORWARDED_URI``, ``next_url``)."""
    if not issubclass(type(name), (str, bytes, bytearray)):
        return False
    words = name_words(name)
    return bool(words) and words[-1] in URL_NAME_WORDS


_URL_PASSWORD = re.compile(r"(://[^/?#@\s:]*:)([^/?#@\s]*)(@)")


def _replace_values(text: str, secrets: Sequence[str]) -> str:
    for secret in secrets:
        if len(secret) >= SHORTEST_SECRET and secret in text:
            text = text.replace(secret, REDACTED)
    return text


def mask_text(text: str, secrets: Sequence[str] = ()) -> str:
    """``text`` with the secret values in it replaced and the password of
    every URL in it masked."""
    text = _replace_values(text, secrets)
    if "://" in text:
        text = _URL_PASSWORD.sub(r"\g<1>" + REDACTED + r"\g<3>", text)
    return text


def mask_query(text: str, patterns: Sequence[str]) -> str:
    """A URL with the values of its query parameters that have sensitive
    names masked (``?token=<redacted>&page=2``)."""
    start = text.find("?")
    if start < 0:
        return text
    end = text.find("#", start)
    end = len(text) if end < 0 else end
    pairs = text[start + 1 : end].split("&")
    for number, pair in enumerate(pairs):
        name, equals, _ = pair.partition("=")
        if equals and is_sensitive_name(name, patterns, ()):
            pairs[number] = name + "=" + REDACTED
    return text[: start + 1] + "&".join(pairs) + text[end:]


def environment_secrets(patterns: Sequence[str], environ: Optional[Mapping[str, str]] = None) -> List[str]:
    """The values of the environment variables with sensitive names (the
    tokens and passwords a program is given), and the passwords of the URLs
    among the variables' values."""
    environ = os.environ if environ is None else environ
    found: List[str] = []
    for name, value in environ.items():
        if not isinstance(value, str):
            continue
        if is_sensitive_name(name, patterns, ()):
            found.append(value)
        found.extend(url_secrets(value))
    return _distinct(found)


def url_secrets(text: str) -> List[str]:
    """The passwords written in the URLs of ``text``."""
    return [match.group(2) for match in _URL_PASSWORD.finditer(text) if match.group(2)]


def _distinct(values: Iterable[str]) -> List[str]:
    seen: List[str] = []
    for value in values:
        if len(value) >= SHORTEST_SECRET and value not in seen:
            seen.append(value)
    # The longest first: a secret that holds another is replaced whole.
    return sorted(seen, key=len, reverse=True)


def _header_text(value: Any) -> str:
    """A WSGI header value (bytes as Latin-1) as the text the request sent."""
    if not isinstance(value, str):
        return ""
    try:
        return value.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return value


def request_secrets(environ: Mapping[str, Any], patterns: Sequence[str] = DEFAULT_PATTERNS) -> List[str]:
    """The secret values a WSGI request carries, for its trace to replace
    wherever they occur: the credentials of its ``Authorization`` header
    (and a basic one's password), its cookies' values, the values of its
    headers and of its query's (and its Referer's query's) parameters with
    sensitive names, and the passwords of URLs in its query. The body is not
    read (that would take it from the application)."""
    headers = [
        (key, _header_text(raw)) for key, raw in environ.items() if isinstance(key, str) and key.startswith("HTTP_")
    ]
    return _carried_secrets(headers, _header_text(environ.get("QUERY_STRING")), patterns)


def scope_secrets(scope: Mapping[str, Any], patterns: Sequence[str] = DEFAULT_PATTERNS) -> List[str]:
    """The secret values an ASGI request (an HTTP request or a WebSocket
    connection) carries, by the rules of ``request_secrets``: its scope's
    headers (byte pairs, each read on its own, so that a header sent twice
    is searched twice) and its query string."""
    headers: List[Tuple[str, str]] = []
    raw_headers = scope.get("headers")
    if isinstance(raw_headers, (list, tuple)):
        for pair in raw_headers:
            if not isinstance(pair, (list, tuple)) or len(pair) != 2:
                continue
            name, value = pair
            if isinstance(name, (bytes, bytearray)) and isinstance(value, (bytes, bytearray)):
                # As a WSGI server names it: "HTTP_" and the name in capitals.
                key = "HTTP_" + bytes(name).decode("latin-1").upper().replace("-", "_")
                headers.append((key, _header_text(bytes(value).decode("latin-1"))))
    query = scope.get("query_string")
    query_text = _header_text(bytes(query).decode("latin-1")) if isinstance(query, (bytes, bytearray)) else ""
    return _carried_secrets(headers, query_text, patterns)


def _carried_secrets(headers: Iterable[Tuple[str, str]], query: str, patterns: Sequence[str]) -> List[str]:
    """The secrets of a request's headers (named as WSGI names them, their
    values as text) and of its query string."""
    found: List[str] = []
    for key, value in headers:
        if not value:
            continue
        if key == "HTTP_AUTHORIZATION":
            found.append(value)
            scheme, _, credentials = value.partition(" ")
            credentials = credentials.strip()
            if credentials:
                found.append(credentials)
                if scheme.lower() == "basic":
                    try:
                        decoded = base64.b64decode(credentials, validate=True).decode("utf-8")
                    except (binascii.Error, UnicodeDecodeError, ValueError):
                        decoded = ""
                    # The password; the user's name is no secret.
                    found.append(decoded.partition(":")[2])
        elif key == "HTTP_COOKIE":
            for cookie in value.split(";"):
                _, equals, cookie_value = cookie.strip().partition("=")
                if equals and cookie_value:
                    found.append(cookie_value)
                    found.append(unquote(cookie_value))
        elif is_sensitive_name(key, patterns, ()):
            found.append(value)
        elif is_url_name(key):
            found.extend(_query_secrets(value.partition("?")[2].partition("#")[0], patterns))
    found.extend(_query_secrets(query, patterns))
    return _distinct(found)


def _query_secrets(query: str, patterns: Sequence[str]) -> List[str]:
    found: List[str] = []
    if not query:
        return found
    for raw_pair in query.split("&"):
        raw_name, equals, raw_value = raw_pair.partition("=")
        if not equals or not raw_value:
            continue
        name, value = unquote(raw_name.replace("+", " ")), unquote(raw_value.replace("+", " "))
        if is_sensitive_name(name, patterns, ()):
            found.extend((raw_value, value))
        found.extend(url_secrets(value))
    return found


#: The most of a request's body searched for secrets: larger bodies are
#: rarely forms, and the search must not hold a large upload twice.
LONGEST_BODY_SEARCHED = 1024 * 1024


def body_secrets(
    content_type: str, body: bytes, complete: bool, patterns: Sequence[str] = DEFAULT_PATTERNS
) -> List[str]:
    """The secret values in (the start of) a request's body: the values of
    the form fields (``application/x-www-form-urlencoded`` or
    ``multipart/form-data``) and JSON members with sensitive names, and the
    passwords of URLs in form fields. Until ``complete``, only the fields
    read whole count."""
    media_type, _, parameters = content_type.partition(";")
    media_type = media_type.strip().lower()
    if media_type == "application/x-www-form-urlencoded":
        text = body.decode("latin-1")
        if not complete:
            text = text.rpartition("&")[0]
        return _distinct(_query_secrets(_header_text(text), patterns))
    if media_type == "multipart/form-data":
        return _distinct(_multipart_secrets(parameters, body, patterns))
    if (media_type == "application/json" or media_type.endswith("+json")) and complete:
        import json

        try:
            document = json.loads(body.decode("utf-8"))
        except ValueError:
            return []
        return _distinct(_json_secrets(document, patterns, 0))
    return []


def _multipart_secrets(parameters: str, body: bytes, patterns: Sequence[str]) -> List[str]:
    boundary = ""
    for parameter in parameters.split(";"):
        name, equals, value = parameter.strip().partition("=")
        if equals and name.strip().lower() == "boundary":
            boundary = value.strip().strip('"')
    if not boundary:
        return []
    found: List[str] = []
    # Each part whole: after a delimiter, up to the next one.
    for part in body.split(b"--" + boundary.encode("latin-1"))[1:-1]:
        head, separator, content = part.partition(b"\r\n\r\n")
        if not separator:
            continue
        disposition = ""
        for line in head.decode("latin-1").split("\r\n"):
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-disposition":
                disposition = value
        fields = {}
        for item in disposition.split(";")[1:]:
            key, equals, value = item.strip().partition("=")
            if equals:
                fields[key.strip().lower()] = value.strip().strip('"')
        if "filename" in fields or "name" not in fields:
            continue
        value = _header_text(content[:-2].decode("latin-1") if content.endswith(b"\r\n") else content.decode("latin-1"))
        if is_sensitive_name(fields["name"], patterns, ()):
            found.append(value)
        found.extend(url_secrets(value))
    return found


def _json_secrets(value: Any, patterns: Sequence[str], depth: int) -> List[str]:
    found: List[str] = []
    if depth > 20:
        return found
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, str) and is_sensitive_name(key, patterns, ()):
                found.append(item)
            else:
                found.extend(_json_secrets(item, patterns, depth + 1))
    elif isinstance(value, list):
        for item in value:
            found.extend(_json_secrets(item, patterns, depth + 1))
    elif isinstance(value, str):
        found.extend(url_secrets(value))
    return found
