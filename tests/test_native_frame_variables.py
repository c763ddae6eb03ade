"""A function frame's variables read from the frame are those the public API gives.

The hook reads a function frame's variables straight from the interpreter's
frame (velk._velk._frame_variables(frame, True); None where it uses the
public API instead). Generated functions, with arguments captured by
closures, free variables (bound and not yet bound), names deleted or never
bound, *args and **kwargs, run as plain functions, generators and
coroutines, are stopped at every call and return and at every call they
make, and the frame's variables are read both ways: the same names, in the
same order, bound to the same objects. Class bodies and module code keep
their own mapping and are never read directly. The variables read from the
frame are also encoded without a dict (as the hook writes a record's
locals), byte for byte as the public API's dict is encoded, in both forms.
"""

from __future__ import annotations

import sys
import types
from typing import Any, Callable, Dict, List, Optional, Tuple

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velk import _velk

DIRECT_READS = sys.version_info < (3, 14)
VALUES = [
    "1",
    "'text'",
    "[1, 2]",
    "None",
    "{'k': 3}",
    "types.CellType(7)",
    "(lambda: 0)",
    "list(range(1001))",
    "{'password': 'hunter2', 'rows': [1, {'a': (2, 3.5)}], 'blob': b'x' * 300}",
    "'y' * 300",
    "Pause()",
    "2 ** 70",
    "[1, 'a', None, 2.5, True]",
    "(4, 5, 6)",
    "['z' * 300, -7, 2 ** 40]",
    "{'a': [1, 2, 3], 'token': (1, 2, 3), 'b': {'c': 'x' * 300}}",
    "{'n': {'secret': 1, 'm': 2}, 'l': ('k', 'v')}",
]


class Pause:
    """An awaitable that suspends a coroutine once."""

    def __await__(self) -> Any:
        yield None


def read_both(frame: types.FrameType) -> Tuple[Optional[Dict[str, Any]], Dict[str, Any]]:
    direct = _velk._frame_variables(frame, True)  # first: the public read may leave a dict in the frame
    public = _velk._frame_variables(frame, False)
    return direct, public


class Watcher:
    """Compares both reads of the generated code's frames wherever it stops.

    probe() reads its caller and the callers above it, paused mid-body; from
    3.12 on, sys.monitoring callbacks also read each frame as it starts,
    resumes, yields and returns (where the hook hears of it). No Python
    profile function is used: the interpreter gives the frames of its events
    a locals dict of their own, which is then what both reads give.
    """

    def __init__(self, filename: str) -> None:
        self.filename = filename
        self.mismatches: List[str] = []
        self.direct_reads = 0
        self.optimized_frames = 0

    def check(self, frame: Optional[types.FrameType], where: str) -> None:
        while frame is not None and frame.f_code.co_filename == self.filename:
            direct, public = read_both(frame)
            optimized = bool(frame.f_code.co_flags & 0x1)  # CO_OPTIMIZED
            name = frame.f_code.co_name
            if not optimized:
                if direct is not None:
                    self.mismatches.append("{} {}: read directly, not a function frame".format(where, name))
            else:
                self.optimized_frames += 1
                if direct is not None:
                    self.direct_reads += 1
                    same = list(direct) == list(public) and all(direct[key] is public[key] for key in public)
                    if not same:
                        self.mismatches.append("{} {}: {!r} != {!r}".format(where, name, direct, public))
                    for form in ("full", "lightweight"):
                        # Encoded without the dict, byte for byte as the dict.
                        encoded = _velk._frame_variables(frame, True, form)
                        if encoded != _velk._frame_variables(frame, False, form):
                            self.mismatches.append("{} {}: {} form encoded otherwise".format(where, name, form))
            frame = frame.f_back
            where = "caller of " + where

    def probe(self) -> None:
        self.check(sys._getframe(1), "probe")

    def event(self, name: str) -> Callable[..., object]:
        def callback(code: types.CodeType, *rest: object) -> object:
            if code.co_filename == self.filename:
                self.check(sys._getframe(1), name)
            return None

        return callback


MONITORING_EVENTS = ("PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND")


def watched(filename: str, run: Callable[["Watcher"], object]) -> Watcher:
    watcher = Watcher(filename)
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        run(watcher)
        return watcher
    tool = next(tool for tool in range(6) if monitoring.get_tool(tool) is None)
    monitoring.use_tool_id(tool, "velk frame variables test")
    try:
        events = 0
        for name in MONITORING_EVENTS:
            event = getattr(monitoring.events, name)
            monitoring.register_callback(tool, event, watcher.event(name))
            events |= event
        monitoring.set_events(tool, events)
        run(watcher)
    finally:
        monitoring.set_events(tool, 0)
        for name in MONITORING_EVENTS:
            monitoring.register_callback(tool, getattr(monitoring.events, name), None)
        monitoring.free_tool_id(tool)
    return watcher


@st.composite
def function_sources(draw: Any) -> Tuple[str, str]:
    """The source of `outer`, a generated function, and how it is run."""
    positional = draw(st.integers(0, 3))
    params = ["p{}".format(i) for i in range(positional)]
    star = draw(st.booleans())
    keyword_only = draw(st.integers(0, 2))
    double_star = draw(st.booleans())
    signature = list(params)
    if star:
        signature.append("*args")
    elif keyword_only:
        signature.append("*")
    signature += ["k{}=None".format(i) for i in range(keyword_only)]
    if double_star:
        signature.append("**kwargs")
    local_count = draw(st.integers(0, 4))
    local_names = ["v{}".format(i) for i in range(local_count)]
    if draw(st.booleans()):
        local_names.append("secret_token")  # a name whose value is redacted
    names = params + local_names
    captured = draw(st.lists(st.sampled_from(names), unique=True)) if names else []
    deleted = draw(st.lists(st.sampled_from(local_names), unique=True)) if local_names else []
    late = draw(st.lists(st.sampled_from(local_names), unique=True)) if local_names else []
    shape = draw(st.sampled_from(["function", "generator", "coroutine"]))
    inner_first = draw(st.booleans())

    body: List[str] = []
    inner = (
        [
            "    def inner(q=1):",
            "        w = q",
            "        probe()",
            "        return ({},)".format(", ".join(captured) if captured else "w"),
        ]
        if captured
        else []
    )
    if inner_first:
        body += inner  # free variables of inner not bound yet when it runs
        if captured:
            body.append("    try:\n        inner()\n    except NameError:\n        pass")
    for name in local_names:
        if name not in late:
            body.append("    {} = {}".format(name, draw(st.sampled_from(VALUES))))
    body.append("    if len(str(probe)) < 0:\n        never = 1")
    body.append("    probe()")
    if shape == "generator":
        body.append("    yield 1")
    elif shape == "coroutine":
        body.append("    await Pause()")
    for name in late:
        body.append("    {} = {}".format(name, draw(st.sampled_from(VALUES))))
    if not inner_first:
        body += inner
        if captured:
            body.append("    inner()")
    for name in deleted:
        body.append("    del {}".format(name))
    body.append("    probe()")
    if shape == "generator":
        body.append("    yield 2")
    body.append("    return 0")
    keyword = "async def" if shape == "coroutine" else "def"
    source = "{} outer({}):\n{}\n".format(keyword, ", ".join(signature), "\n".join(body))
    arguments = draw(st.lists(st.sampled_from(VALUES), min_size=positional, max_size=positional + (2 if star else 0)))
    call = "outer({})".format(", ".join(arguments + (["extra=5"] if double_star else [])))
    return source, shape + ":" + call


def run_outer(namespace: Dict[str, Any], how: str) -> None:
    shape, call = how.split(":", 1)
    result = eval(call, namespace)
    if shape == "generator":
        for _ in result:
            pass
    elif shape == "coroutine":
        try:
            while True:
                result.send(None)
        except StopIteration:
            pass


@settings(max_examples=120, deadline=None, suppress_health_check=list(HealthCheck))
@given(function_sources())
def test_function_frames_read_directly_give_the_public_variables(generated: Tuple[str, str]) -> None:
    source, how = generated
    filename = "<generated {}>".format(abs(hash(source)))
    namespace: Dict[str, Any] = {"types": types, "Pause": Pause}
    exec(compile(source, filename, "exec"), namespace)

    def run(watcher: Watcher) -> None:
        namespace["probe"] = watcher.probe
        run_outer(namespace, how)

    watcher = watched(filename, run)
    assert watcher.mismatches == [], source
    assert watcher.optimized_frames > 0
    if DIRECT_READS:
        assert watcher.direct_reads > 0, source


CLASS_AND_MODULE = """
class Body:
    a = 1
    probe()
    def method(self, x):
        y = x
        probe()
        return y
    b = a
Body().method(3)
total = 0
for i in range(2):
    total += i
probe()
"""


def test_class_bodies_and_module_code_keep_their_own_mapping() -> None:
    filename = "<class and module>"
    code = compile(CLASS_AND_MODULE, filename, "exec")
    watcher = watched(filename, lambda watcher: exec(code, {"probe": watcher.probe}))
    assert watcher.mismatches == []
    assert watcher.optimized_frames > 0  # the method


def test_a_frame_whose_locals_were_asked_for_is_read_as_the_public_api_reads_it() -> None:
    # locals() leaves a mapping in the frame on some versions, which may hold
    # names that are no variables: the read gives what the public API gives.
    seen: List[Tuple[Optional[Dict[str, Any]], Dict[str, Any]]] = []

    def function(a: int) -> int:
        b = a + 1
        mapping = locals()
        mapping["not_a_variable"] = 1
        frame = sys._getframe()
        frame.f_locals["set_from_outside"] = 2  # kept by the frame on 3.13, in its dict before
        seen.append(read_both(frame))
        del b
        seen.append(read_both(frame))
        return a

    function(1)
    for direct, public in seen:
        assert "a" in public and "set_from_outside" in public
        if direct is not None:
            assert list(direct.items()) == list(public.items())
