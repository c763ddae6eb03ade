"""What the ASGI middleware costs a request.

A trivial endpoint (a plain ASGI application that reads the request, calls
one function of its own and answers) is called in-process through the ASGI
interface, as a server calls it: ``requests`` requests one after another
on an asyncio loop, with a lifespan started first as servers do. It runs
untraced, then behind ``VelkASGIMiddleware`` with each backend:

- "loop": the time the loop spends on the requests while their traces are
  saved meanwhile in the executor (what a client of the endpoint waits
  for, and what the loop cannot give to other requests);
- "saved": until every trace is also saved (the lifespan's shutdown waits
  for them), i.e. the whole cost of a trace per request;
- "recorded": ``keep_requests="failed"`` with no request failing: the
  recording alone, nothing saved;
- "stop": what ``Profiler.stop()`` of each request takes on the loop while
  the earlier requests' traces are being saved in the executor (median,
  99th percentile and slowest, microseconds): it must not wait for a save.

Wall time per request (the saves run in another thread, so thread CPU time
would miss them), best of ``reps`` rounds taken round-robin; ratios to the
untraced run of the same rounds.

Run alone: ``python benchmarks/bench_asgi.py [--reps 5] [--requests 2000]``.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import tempfile
import time
from typing import Any, Callable, Dict, List, Tuple

import _common as c
from velk.asgi import VelkASGIMiddleware
from velk.profiler import Profiler

SCOPE = {
    "type": "http",
    "asgi": {"version": "3.0"},
    "http_version": "1.1",
    "method": "GET",
    "scheme": "http",
    "root_path": "",
    "query_string": b"page=2",
    "headers": [
        (b"host", b"127.0.0.1:8000"),
        (b"user-agent", b"bench/1.0"),
        (b"accept", b"text/plain"),
        (b"cookie", b"theme=dark"),
    ],
    "client": ("127.0.0.1", 50000),
    "server": ("127.0.0.1", 8000),
}


def item_total(number: int) -> int:
    return number * 3 + 1


async def endpoint(scope: Dict[str, Any], receive: Callable[..., Any], send: Callable[..., Any]) -> None:
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    await receive()
    body = b"total %d" % item_total(len(scope["path"]))
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": body})


async def _receive() -> Dict[str, Any]:
    return {"type": "http.request", "body": b"", "more_body": False}


async def _send(message: Dict[str, Any]) -> None:
    return None


async def _serve(app: Any, requests: int) -> Tuple[int, int]:
    """Runs the lifespan's startup, the requests and the lifespan's
    shutdown; (ns until the last response, ns until the shutdown ended)."""
    lifespan: "asyncio.Queue[Dict[str, Any]]" = asyncio.Queue()
    answers: "asyncio.Queue[Dict[str, Any]]" = asyncio.Queue()

    async def lifespan_send(message: Dict[str, Any]) -> None:
        await answers.put(message)

    task = asyncio.ensure_future(app({"type": "lifespan", "asgi": {"version": "3.0"}}, lifespan.get, lifespan_send))
    await lifespan.put({"type": "lifespan.startup"})
    await answers.get()
    scopes = [dict(SCOPE, path="/items/{}".format(number)) for number in range(requests)]
    started = time.perf_counter_ns()
    for scope in scopes:
        await app(scope, _receive, _send)
    answered = time.perf_counter_ns()
    await lifespan.put({"type": "lifespan.shutdown"})
    await answers.get()
    ended = time.perf_counter_ns()
    await task
    return answered - started, ended - started


def _stop_times(make: Callable[[], Any], requests: int) -> List[float]:
    """Microseconds each request's ``Profiler.stop()`` took, requests served
    as the rounds serve them."""
    taken: List[float] = []
    stop = Profiler.stop

    def timed_stop(self: Profiler, *args: Any, **kwargs: Any) -> None:
        started = time.perf_counter_ns()
        try:
            stop(self, *args, **kwargs)
        finally:
            taken.append((time.perf_counter_ns() - started) / 1000.0)

    Profiler.stop = timed_stop  # type: ignore[method-assign]
    try:
        asyncio.run(_serve(make(), requests))
    finally:
        Profiler.stop = stop  # type: ignore[method-assign]
    return taken


def measure(reps: int = 5, requests: int = 2000) -> Dict[str, Any]:
    directory = tempfile.mkdtemp(prefix="velk-bench-asgi-")
    made = [0]

    def middleware(backend: str, **options: Any) -> Any:
        made[0] += 1
        path = os.path.join(directory, "traces-{}.sqlite3".format(made[0]))
        return VelkASGIMiddleware(endpoint, db_path=path, backend=backend, **options)

    def run(make: Callable[[], Any], which: int) -> Callable[[], int]:
        return lambda: asyncio.run(_serve(make(), requests))[which]

    runs: Dict[str, Callable[[], int]] = {"untraced": run(lambda: endpoint, 0)}
    for backend in c.BACKENDS:
        runs["loop_" + backend] = run(lambda backend=backend: middleware(backend), 0)  # type: ignore[misc]
        runs["saved_" + backend] = run(lambda backend=backend: middleware(backend), 1)  # type: ignore[misc]
        runs["recorded_" + backend] = run(
            lambda backend=backend: middleware(backend, keep_requests="failed"), 0  # type: ignore[misc]
        )
    try:
        for timed in runs.values():
            timed()  # warm-up: imports, first registration, the database's schema
        best = c.best_of_rounds(reps, runs)
        stops = {backend: sorted(_stop_times(lambda backend=backend: middleware(backend), requests))  # type: ignore[misc]
                 for backend in c.BACKENDS}
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    us = {name: value / requests / 1000.0 for name, value in best.items()}
    result: Dict[str, Any] = {
        "requests": requests,
        "us_per_request": us,
        "backends": list(c.BACKENDS),
        "stop_us": {
            backend: {
                "median": c.median(taken),
                "p99": taken[min(len(taken) - 1, len(taken) * 99 // 100)],
                "max": taken[-1],
                "count": len(taken),
            }
            for backend, taken in stops.items()
        },
    }
    for name, value in us.items():
        if name != "untraced":
            result[name + "/untraced"] = value / us["untraced"]
    return result


def report(asgi: Dict[str, Any]) -> List[str]:
    """The lines of table (h)."""
    per = asgi["us_per_request"]
    rows = [["untraced", "{:.1f}".format(per["untraced"]), "1.00x"]]
    for backend in asgi["backends"]:
        for kind, label in (
            ("loop", "traced: the loop's time (saved meanwhile)"),
            ("saved", "traced: until every trace is saved"),
            ("recorded", "recorded, nothing saved (keep_requests=failed)"),
        ):
            name = "{}_{}".format(kind, backend)
            rows.append(["{}, {}".format(label, backend), "{:.1f}".format(per[name]),
                         "{:.2f}x".format(asgi[name + "/untraced"])])
    stops = [
        [backend, "{:.1f}".format(stop["median"]), "{:.1f}".format(stop["p99"]), "{:.1f}".format(stop["max"]),
         str(stop["count"])]
        for backend, stop in asgi["stop_us"].items()
    ]
    return [
        "(h) the ASGI middleware: a trivial endpoint called in-process, {} requests, wall time per request".format(
            asgi["requests"]),
        c.table(["run", "us/request", "/ untraced"], rows),
        "each request's Profiler.stop() on the loop, while earlier traces are saved in the executor and the writer:",
        c.table(["backend", "median us", "99th percentile us", "slowest us", "requests"], stops),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.requests), indent=2))


if __name__ == "__main__":
    main()
