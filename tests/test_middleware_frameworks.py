"""The WSGI middleware around a framework's application (Flask)."""

from __future__ import annotations

from typing import Any, Dict, Iterator

import pytest

from velk.middleware import VelkMiddleware

from middleware_support import serve, fetch, stored_traces, assert_request_boundaries, make_chunk


# --- a framework application ---------------------------------------------------------


def load_order(order_id: int) -> Dict[str, Any]:
    return {"id": order_id, "lines": order_id * 2}


def test_flask_application(db_path: str) -> None:
    flask = pytest.importorskip("flask", reason="Flask is not installed; this case serves a Flask app")
    app = flask.Flask("velk_middleware_test")

    @app.route("/orders/<int:order_id>")
    def show_order(order_id: int) -> Any:
        return flask.jsonify(load_order(order_id))

    @app.route("/report")
    def report() -> Any:
        def lines() -> Iterator[str]:
            for number in range(2):
                yield "line {}\n".format(make_chunk(number).decode())

        return flask.Response(lines(), mimetype="text/plain")

    app.wsgi_app = VelkMiddleware(app.wsgi_app, db_path=db_path)  # type: ignore[method-assign]
    with serve(app) as port:
        orders = [fetch(port, "/orders/{}".format(n)) for n in (1, 2)]
        report_response = fetch(port, "/report")
        missing = fetch(port, "/nowhere")

    assert [response.status for response in orders] == [200, 200]
    assert [flask.json.loads(response.body) for response in orders] == [load_order(1), load_order(2)]
    assert report_response.body == b"line chunk 0;\nline chunk 1;\n"
    assert missing.status == 404

    traces = {trace.source: trace for trace in stored_traces(db_path).values()}
    assert sorted(traces) == ["GET /nowhere", "GET /orders/1", "GET /orders/2", "GET /report"]
    for order_id in (1, 2):
        trace = traces["GET /orders/{}".format(order_id)]
        assert [call["locals"]["order_id"] for call in trace.frames("show_order", "call")] == [order_id]
        assert [ret["arg"] for ret in trace.frames("load_order", "return")] == [load_order(order_id)]
        assert_request_boundaries(trace, "/orders/{}".format(order_id))
    report_trace = traces["GET /report"]
    assert [call["locals"]["index"] for call in report_trace.frames("make_chunk", "call")] == [0, 1]
    assert traces["GET /nowhere"].frames("show_order", "call") == []
