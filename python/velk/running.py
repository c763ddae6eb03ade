"""``velk run``: a program run as ``python`` would run it, recorded.

The program is a script (``velk run script.py args``) or a module
(``velk run -m package.module args``), and sees what it would see under
``python``: ``sys.argv``, ``sys.path[0]`` (the script's directory, or the
current directory for a module), an absolute ``__file__``, ``__name__ ==
"__main__"``, its own exit status and a traceback without velk's frames. A
script that does not compile is reported as ``python`` reports it, before
anything is recorded.

SIGTERM and SIGHUP save the trace and then end the process as the signal
would have; a handler the program installs wins.
"""

from __future__ import annotations

import builtins
import importlib
import importlib.machinery
import importlib.util
import os
import pkgutil
import runpy
import signal
import sys
import threading
import traceback
import types
import zipfile
from typing import Any, Callable, List, Optional, TextIO

from .storage import shown

__all__ = ["Program", "RunError", "exit_status", "run_recorded"]

_OWN_DIRECTORY = os.path.dirname(os.path.abspath(__file__))
_RUNPY_FILE = os.path.abspath(runpy.__file__) if getattr(runpy, "__file__", None) else None


class RunError(Exception):
    """The program cannot be run; reported as one line, status 2."""


class Program:
    """What to run: a script path or a module name, and its arguments."""

    def __init__(self, script: Optional[str], module: Optional[str], args: List[str]) -> None:
        self.script = script
        self.module = module
        self.args = list(args)
        self._code: Any = None  # the compiled script, when it is a file

    @property
    def label(self) -> str:
        """How the program is named in its trace's source."""
        return "-m " + self.module if self.module is not None else str(self.script)

    def prepare(self, stderr: TextIO) -> Optional[int]:
        """Finds and compiles the program before anything is recorded.

        Returns None when it can run, or the exit status of a program that
        does not compile (its error printed as ``python`` prints it).
        Raises ``RunError`` when there is nothing to run.
        """
        if self.module is not None:
            return self._prepare_module(stderr)
        script = self.script
        assert script is not None
        if os.path.isdir(script) or (os.path.isfile(script) and zipfile.is_zipfile(script)):
            # A directory or an archive runs its __main__ module, as python runs it.
            if not _has_main_module(script):
                raise RunError("can't find '__main__' module in {!r}".format(shown(script)))
            return None
        if not os.path.isfile(script):
            raise RunError("no such script: {}".format(shown(script)))
        try:
            with open(script, "rb") as handle:
                source = handle.read()
        except OSError as error:
            raise RunError("cannot read {} ({})".format(shown(script), error.strerror or error)) from None
        try:
            self._code = compile(source, os.path.abspath(script), "exec", dont_inherit=True)
        except (SyntaxError, ValueError) as error:
            traceback.print_exception(type(error), error, None, file=stderr)
            return 1
        return None

    def _prepare_module(self, stderr: TextIO) -> Optional[int]:
        name = self.module
        assert name is not None
        saved_path = list(sys.path)
        sys.path[:1] = [self.first_path()]  # where python -m looks first
        try:
            return self._find_module(name, stderr)
        finally:
            sys.path[:] = saved_path

    def _find_module(self, name: str, stderr: TextIO) -> Optional[int]:
        try:
            spec = importlib.util.find_spec(name)
            if spec is not None and spec.submodule_search_locations is not None:
                spec = importlib.util.find_spec(name + ".__main__")
        except SyntaxError as error:
            traceback.print_exception(type(error), error, None, file=stderr)
            return 1
        except (ImportError, ValueError) as error:
            raise RunError("no module named {} ({})".format(name, error)) from None
        if spec is None or spec.loader is None:
            raise RunError("no module named {}".format(name))
        get_code = getattr(spec.loader, "get_code", None)
        if get_code is not None:
            try:
                get_code(spec.name)
            except SyntaxError as error:
                traceback.print_exception(type(error), error, None, file=stderr)
                return 1
            except Exception:
                pass  # run_module reports it as python -m would
        return None

    def run(self) -> None:
        """Runs the program in this process, as ``__main__``."""
        if self.module is not None:
            sys.argv = [self.module] + self.args  # run_module puts the module's file first
            runpy.run_module(self.module, run_name="__main__", alter_sys=True)
        else:
            script = self.script
            assert script is not None
            sys.argv = [script] + self.args
            if self._code is None:  # a directory or an archive
                runpy.run_path(script, run_name="__main__")
            else:
                self._run_script(os.path.abspath(script))

    def _run_script(self, path: str) -> None:
        # As python runs a script: a fresh __main__ whose __file__ is
        # absolute (the program may change directory and look next to
        # itself), and sys.argv[0] as it was given.
        main = types.ModuleType("__main__")
        main.__dict__.update(
            __file__=path,
            __cached__=None,
            __loader__=importlib.machinery.SourceFileLoader("__main__", path),
            __spec__=None,
            __package__=None,
            __builtins__=builtins,
        )
        saved = sys.modules.get("__main__")
        sys.modules["__main__"] = main
        try:
            exec(self._code, main.__dict__)
        finally:
            if saved is not None:
                sys.modules["__main__"] = saved

    def first_path(self) -> str:
        """``sys.path[0]`` as python sets it for this program."""
        if self.module is not None:
            return os.getcwd()
        script = os.path.abspath(str(self.script))
        return script if os.path.isdir(script) or not os.path.isfile(script) else os.path.dirname(script)


def _has_main_module(path: str) -> bool:
    """Whether python would find a ``__main__`` module in the directory or
    archive ``path`` (runpy looks for it the same way)."""
    importer = pkgutil.get_importer(path)
    if importer is None:
        return False
    find_spec = getattr(importer, "find_spec", None)
    if find_spec is not None:
        return find_spec("__main__") is not None
    return importer.find_module("__main__") is not None  # type: ignore[attr-defined]  # zipimport before 3.10


def exit_status(code: Any, stderr: TextIO) -> int:
    """The status Python would exit with for ``sys.exit(code)``."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=stderr)
    return 1


def _is_runner_frame(filename: str) -> bool:
    path = os.path.abspath(filename) if filename and not filename.startswith("<") else filename
    if path == _RUNPY_FILE or filename.startswith("<frozen runpy"):
        return True
    return os.path.dirname(path) == _OWN_DIRECTORY


def print_program_traceback(error: BaseException, stderr: TextIO) -> None:
    """The traceback as ``python`` prints it: velk's and runpy's frames,
    which only run the program, are left out."""
    tb = error.__traceback__
    while tb is not None and _is_runner_frame(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb, file=stderr)


def _join_threads() -> None:
    # The interpreter waits for non-daemon threads before it exits; the
    # trace should hold what they do too.
    current = threading.current_thread()
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon and thread is not threading.main_thread():
            thread.join()


class SaveOnSignal:
    """Saves the trace when SIGTERM or SIGHUP ends ``velk run``, then ends the
    process as the signal would have (its default action: the parent sees
    the same status as without velk).

    A handler is installed only for a signal whose disposition is the
    default one: an ignored SIGHUP (``nohup``) stays ignored, and a handler
    the program installs replaces this one. Python runs the handler in the
    main thread between two bytecodes, which may be in the middle of velk's
    own save: then the save goes on and the signal is acted on after it.
    """

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

    def __init__(self, stop: Callable[[], None], save: Callable[[], None]) -> None:
        self._stop = stop
        self._save = save
        self.pending: Optional[int] = None
        self.saving = False
        self.saved = False
        self._installed: List[int] = []

    def install(self) -> None:
        for number in self.SIGNALS:
            try:
                if signal.getsignal(number) == signal.SIG_DFL:
                    signal.signal(number, self._handle)
                    self._installed.append(number)
            except (OSError, RuntimeError, ValueError):
                pass  # not the main thread, or a signal this system lacks

    def uninstall(self) -> None:
        for number in self._installed:
            try:
                if signal.getsignal(number) == self._handle:
                    signal.signal(number, signal.SIG_DFL)
            except (OSError, RuntimeError, ValueError):
                pass
        self._installed = []

    def _handle(self, number: int, frame: Any) -> None:
        if self.pending is None:
            self.pending = number
        if self.saving:
            return  # the save under way finishes first; see save()
        if not self.saved:
            self._stop()
            self.save()
        self.die()

    def save(self) -> None:
        """Saves once; a signal that comes meanwhile ends the process after it."""
        if self.saved or self.saving:
            return
        self.saving = True
        try:
            self._save()
        finally:
            self.saving = False
            self.saved = True
        if self.pending is not None:
            self.die()

    def die(self) -> None:
        number = self.pending
        if number is None:
            return
        signal.signal(number, signal.SIG_DFL)
        try:
            sys.stderr.flush()
        except Exception:
            pass
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
        os.kill(os.getpid(), number)
        # Only reached if the signal could not end the process.
        os._exit(128 + number)


def run_recorded(program: Program, profiler: Any, save: Callable[[], None], stderr: TextIO) -> int:
    """Runs ``program`` with ``profiler`` recording, saves with ``save`` when
    it ends (also by an exception or a signal) and returns its exit status.
    Raises ``RunError`` when recording cannot start."""
    on_signal = SaveOnSignal(profiler.stop, save)
    saved_argv = sys.argv
    saved_path0 = sys.path[0] if sys.path else None
    saved_main = sys.modules.get("__main__")
    first = program.first_path()
    if sys.path:
        sys.path[0] = first
    else:
        sys.path.append(first)
    status = 0
    try:
        try:
            profiler.start()
        except ImportError as error:
            raise RunError("the native module velk._velk cannot be loaded ({})".format(error)) from None
        except Exception as error:
            raise RunError("recording cannot start ({}: {})".format(type(error).__name__, error)) from None
        on_signal.install()
        try:
            program.run()
            _join_threads()
        except SystemExit as exit_request:
            profiler.stop()
            status = exit_status(exit_request.code, stderr)
        except KeyboardInterrupt as error:
            profiler.stop()
            print_program_traceback(error, stderr)
            status = 130
        except BaseException as error:
            profiler.stop()
            print_program_traceback(error, stderr)
            status = 1
        else:
            profiler.stop()
        on_signal.save()
    finally:
        on_signal.uninstall()
        sys.argv = saved_argv
        if saved_path0 is not None and sys.path:
            sys.path[0] = saved_path0
        if saved_main is not None:
            sys.modules["__main__"] = saved_main
    return status
