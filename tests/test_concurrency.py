import asyncio
import gc
import json
import inspect
import textwrap
import threading
import typing
import warnings

import anyio
import pytest
from anyio.from_thread import start_blocking_portal

import vexa_core.concurrency as concurrency
from vexa_core.concurrency import asyncify, get_default_portal, parallel_gather, syncify
from vexa_core.schema import tool

REENTRANT_WARNING = (
    "syncify() called re-entrantly from within the portal's own event loop thread; falling back to a temporary "
    "scoped portal for this call. This indicates nested sync/async bridging in the call stack and may be worth "
    "flattening."
)


def in_thread(fn):
    """Calls fn on a new plain thread and returns its result or raises its exception."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as exc:
            outcome["error"] = exc

    t = threading.Thread(target=target)
    t.start()
    t.join(30)
    assert not t.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


async def where(value=None, **kwargs):
    await asyncio.sleep(0)
    return value, kwargs, threading.current_thread()


class TestDefaultPortal:
    def test_import_starts_nothing(self, run_python):
        result = run_python(textwrap.dedent("""
            import threading
            import vexa_core.concurrency as c
            print(threading.active_count(), c._default_portal_mgr._portal, c._default_portal_mgr._cm)
        """))
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["1", "None", "None"]

    def test_one_portal_for_many_threads_and_a_clean_exit(self, run_python):
        result = run_python(textwrap.dedent("""
            import atexit, threading
            from vexa_core.concurrency import get_default_portal, syncify

            # Registered before the portal's own exit handler, so it runs after it.
            def after_exit():
                portal_threads = [t for t in threading.enumerate() if "portal" in t.name]
                print("alive after exit:", len(portal_threads))
            atexit.register(after_exit)

            barrier = threading.Barrier(32)
            portals = []
            def first_use():
                barrier.wait()
                portals.append(get_default_portal())
            threads = [threading.Thread(target=first_use) for _ in range(32)]
            for t in threads: t.start()
            for t in threads: t.join()
            print("portals:", len({id(p) for p in portals}), len(portals))
            print("portal threads:", sum("portal" in t.name for t in threading.enumerate()))
            async def answer(): return 42
            print("answer:", syncify(answer)())
        """))
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["portals: 1 32", "portal threads: 1", "answer: 42",
                                              "alive after exit: 0"]

    def test_same_portal_on_every_call(self):
        assert get_default_portal() is get_default_portal()

    def test_failed_start_leaves_no_portal(self, monkeypatch):
        manager = concurrency._DefaultPortalManager()

        def broken():
            raise OSError("no thread for you")

        monkeypatch.setattr(concurrency, "start_blocking_portal", broken)
        with pytest.raises(OSError, match="no thread for you"):
            manager.get()
        assert manager._portal is None and manager._cm is None
        assert not manager._lock.locked()
        monkeypatch.undo()
        assert manager.get() is manager.get()

    @pytest.mark.parametrize("exc", ["SystemExit(3)", "KeyboardInterrupt()", "GeneratorExit()"])
    def test_a_base_exception_does_not_leave_a_dead_portal(self, exc, run_python):
        # Such an exception takes the portal's loop down with it; the very next call gets a new portal.
        result = run_python(textwrap.dedent(f"""
            import json, sys
            from vexa_core.concurrency import get_default_portal, syncify
            async def leave(): raise {exc}
            async def answer(): return 42
            seen = []
            for _ in range(5):
                first = get_default_portal()
                try:
                    syncify(leave)()
                except BaseException as e:
                    seen.append(type(e).__name__)
                seen.append(syncify(answer)())
                seen.append(get_default_portal() is not first)
            # The dying loops report their own errors on the log output; the findings go apart.
            sys.stderr.write("seen: " + json.dumps(seen) + "\\n")
        """))
        assert result.returncode == 0, result.stderr
        [seen] = [line[6:] for line in result.stderr.splitlines() if line.startswith("seen: ")]
        assert json.loads(seen) == [exc.split("(")[0], 42, True] * 5

    def test_replaced_portals_are_stopped_and_forgotten(self, run_python):
        result = run_python(textwrap.dedent("""
            import atexit, gc, sys, threading
            from anyio.from_thread import BlockingPortal
            from vexa_core.concurrency import syncify
            async def leave(): raise KeyboardInterrupt
            async def answer(): return 42
            syncify(answer)()
            registered = atexit._ncallbacks()
            for _ in range(500):
                try:
                    syncify(leave)()
                except KeyboardInterrupt:
                    pass
            answer = syncify(answer)()
            gc.collect()
            portals = sum(isinstance(o, BlockingPortal) for o in gc.get_objects())
            threads = sum("portal" in t.name for t in threading.enumerate())
            print("findings:", answer, atexit._ncallbacks() - registered, threads, portals <= 2, file=sys.stderr)
        """), timeout=120)
        assert result.returncode == 0, result.stderr[-2000:]
        [findings] = [line for line in result.stderr.splitlines() if line.startswith("findings: ")]
        assert findings == "findings: 42 0 1 True"

    def test_cancellation_raised_by_the_coroutine_keeps_the_portal(self):
        import concurrent.futures

        async def cancelled():
            raise asyncio.CancelledError()

        portal = get_default_portal()
        with pytest.raises(concurrent.futures.CancelledError):
            in_thread(lambda: syncify(cancelled)())
        assert get_default_portal() is portal


class TestSyncify:
    def test_runs_on_the_portal_thread(self):
        value, kwargs, thread = in_thread(lambda: syncify(where)(1, x=2))
        assert (value, kwargs) == (1, {"x": 2})
        assert thread is not threading.current_thread()

    def test_many_threads_at_once(self):
        async def double(n):
            await asyncio.sleep(0.001)
            return n * 2

        wrapper = syncify(double)
        results = {}
        threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, wrapper(n))) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert results == {n: n * 2 for n in range(16)}

    def test_wrapper_is_a_plain_function_of_its_own(self):
        async def fetch():
            """Fetches."""

        wrapper = syncify(fetch)
        assert wrapper.__name__ == "_wrapper"
        assert wrapper.__qualname__ == "syncify.<locals>._wrapper"
        assert wrapper.__doc__ is None and not hasattr(wrapper, "__wrapped__")
        assert not inspect.iscoroutinefunction(wrapper)
        assert wrapper.__annotations__ == {"args": "P.args", "kwargs": "P.kwargs", "return": "R"}
        assert syncify(fetch) is not wrapper

    def test_error_is_the_same_object_chained_to_its_carrier(self):
        error = ValueError("boom")

        async def fail():
            raise error

        with pytest.raises(ValueError) as caught:
            syncify(fail)()
        assert caught.value is error
        carrier = error.__cause__
        assert type(carrier) is concurrency._UserCallError
        assert carrier.args == (error,) and carrier.__cause__ is error
        assert error.__suppress_context__

    def test_a_cause_of_its_own_is_kept(self):
        origin = KeyError("origin")

        async def fail():
            raise ValueError("boom") from origin

        with pytest.raises(ValueError) as caught:
            syncify(fail)()
        assert caught.value.__cause__ is origin

    def test_users_runtime_error_with_the_refusal_text_is_delivered(self, log_records):
        records = log_records("vexa_core.concurrency")

        async def fail():
            raise RuntimeError("This cannot be called from the event loop thread, says the user")

        with pytest.raises(RuntimeError, match="says the user") as caught:
            syncify(fail)()
        assert type(caught.value.__cause__) is concurrency._UserCallError
        assert records == []

    def test_base_exceptions_are_not_wrapped(self):
        with start_blocking_portal() as portal:
            async def interrupt():
                raise KeyboardInterrupt

            with pytest.raises(KeyboardInterrupt) as caught:
                syncify(interrupt, portal=portal)()
            assert caught.value.__cause__ is None


class TestExplicitPortal:
    def test_runs_there_without_the_default_portal(self, monkeypatch):
        fresh = concurrency._DefaultPortalManager()
        monkeypatch.setattr(concurrency, "_default_portal_mgr", fresh)
        with start_blocking_portal() as portal:
            value, _, thread = syncify(where, portal=portal)("here")
            assert value == "here"
            assert thread.ident == portal._event_loop_thread_id
        assert fresh._portal is None

    def test_stopped_portal_error_reaches_the_caller(self, log_records):
        records = log_records("vexa_core.concurrency")
        with start_blocking_portal() as portal:
            pass
        with pytest.raises(RuntimeError, match="This portal is not running") as caught:
            syncify(where, portal=portal)()
        assert caught.value.__cause__ is None
        assert records == []


class TestReentrantFallback:
    def test_nested_call_falls_back_once(self, log_records):
        records = log_records("vexa_core.concurrency")
        seen = {}

        async def innermost():
            seen["innermost"] = (threading.current_thread(), concurrency._in_fallback_portal())
            return "deep"

        def worker_call():
            # In a worker thread started by the temporary portal's task: the mark came along.
            return concurrency._in_fallback_portal(), syncify(innermost)()

        async def inner(n):
            seen["inner"] = (threading.current_thread(), concurrency._in_fallback_portal())
            direct = syncify(innermost)()
            from_worker = await asyncify(worker_call)()
            return n + 1, direct, from_worker

        def plain(n):
            return syncify(inner)(n)

        async def outer(n):
            seen["outer"] = threading.current_thread()
            return plain(n)

        assert not concurrency._in_fallback_portal()
        assert in_thread(lambda: syncify(outer)(1)) == (2, "deep", (True, "deep"))
        assert not concurrency._in_fallback_portal()
        assert [r.getMessage() for r in records] == [REENTRANT_WARNING]
        assert records[0].levelname == "WARNING"
        temporary, marked = seen["inner"]
        assert marked and seen["innermost"][1]
        assert len({seen["outer"], temporary, seen["innermost"][0]}) == 3
        assert seen["outer"] is not temporary
        assert not temporary.is_alive() and not seen["innermost"][0].is_alive()

    def test_fallback_error_is_not_wrapped(self):
        error = ValueError("nested")
        origin = KeyError("origin")

        async def fail():
            try:
                raise origin
            except KeyError:
                raise error from origin

        async def outer():
            try:
                syncify(fail)()
            except ValueError as exc:
                return exc
            return None

        caught = syncify(outer)()
        assert caught is error and caught.__cause__ is origin

    def test_explicit_portal_ignores_the_mark(self):
        with start_blocking_portal() as portal:
            async def inner():
                return threading.current_thread().ident

            async def marked():
                return syncify(inner, portal=portal)()

            assert concurrency._call_via_fallback_portal(marked, (), {}) == portal._event_loop_thread_id


class TestMarkedCallArguments:
    # `_run_marked_as_fallback(async_func, args, kwargs)` awaits `async_func(*args, **kwargs)`: any iterable
    # and any mapping pass as they pass to that call, and others fail with its TypeError.
    SCRIPT = textwrap.dedent("""
        import asyncio, collections, gc
        from vexa_core import concurrency

        async def target(*args, **kwargs):
            return args, kwargs

        def outcome(make):
            try:
                return repr(asyncio.run(make()))
            except TypeError as e:
                return f"TypeError: {e}"

        for _ in range(2):
            print(outcome(lambda: concurrency._run_marked_as_fallback(target, ARGS(), KWARGS())))
            print(outcome(lambda: target(*ARGS(), **KWARGS())))
            gc.collect()
    """)

    @pytest.mark.parametrize("args, kwargs", [
        ("(1, 2)", "{'a': 1}"),
        ("[1, 2]", "{}"),
        ("(n for n in range(3))", "collections.OrderedDict(a=1)"),
        ("'ab'", "collections.ChainMap({'b': 2})"),
        ("5", "{}"),
        ("None", "{}"),
        ("()", "[('a', 1)]"),
        ("()", "None"),
    ])
    def test_as_the_call_takes_them(self, run_python, args, kwargs):
        result = run_python(f"ARGS = lambda: {args}\nKWARGS = lambda: {kwargs}\n" + self.SCRIPT)
        assert result.returncode == 0, result.stderr
        marked, direct, *again = result.stdout.splitlines()
        assert marked == direct and again == [marked, direct]


class TestAsyncify:
    def test_runs_in_a_worker_thread(self):
        def job(a, b=0):
            return a + b, threading.current_thread()

        async def main():
            return await asyncify(job)(1, b=2)

        value, thread = asyncio.run(main())
        assert value == 3 and thread is not threading.current_thread()

    def test_error_passes_unchanged(self):
        error = ValueError("worker")

        def job():
            raise error

        async def main():
            await asyncify(job)()

        with pytest.raises(ValueError) as caught:
            asyncio.run(main())
        assert caught.value is error and caught.value.__cause__ is None

    def test_wrapper_is_a_coroutine_function_of_its_own(self):
        def job():
            """Job."""

        wrapper = asyncify(job)
        assert inspect.iscoroutinefunction(wrapper)
        assert wrapper.__name__ == "_wrapper" and wrapper.__qualname__ == "asyncify.<locals>._wrapper"
        assert wrapper.__doc__ is None and not hasattr(wrapper, "__wrapped__")
        assert wrapper.__annotations__ == {"args": "P.args", "kwargs": "P.kwargs", "return": "R"}
        assert str(inspect.signature(wrapper)) == "(*args: 'P.args', **kwargs: 'P.kwargs') -> 'R'"

    @pytest.mark.parametrize("backend", ["asyncio", "anyio"])
    @pytest.mark.parametrize("cancellable", [True, False])
    def test_cancellation(self, cancellable, backend):
        release = threading.Event()
        finished = threading.Event()

        def job():
            release.wait(10)
            finished.set()

        async def main():
            timer = threading.Timer(0.3, release.set)
            timer.start()
            with anyio.move_on_after(0.05) as scope:
                await asyncify(job, cancellable=cancellable)()
            # Abandoned at once, or released only once the job returned.
            job_done_when_released = finished.is_set()
            timer.join()
            return scope.cancelled_caught, job_done_when_released

        caught, job_done = asyncio.run(main()) if backend == "asyncio" else anyio.run(main)
        # A shielded worker call completes; the scope's deadline then has nothing left to interrupt.
        assert (caught, job_done) == ((True, False) if cancellable else (False, True))

    def test_limiter_runs_calls_one_at_a_time(self):
        active = []
        peak = []
        lock = threading.Lock()

        def job(n):
            with lock:
                active.append(n)
                peak.append(len(active))
            threading.Event().wait(0.02)
            with lock:
                active.remove(n)
            return n

        async def main():
            wrapper = asyncify(job, limiter=anyio.CapacityLimiter(1))
            return await asyncio.gather(wrapper(1), wrapper(2), wrapper(3))

        assert asyncio.run(main()) == [1, 2, 3]
        assert max(peak) == 1

    def test_under_anyio_trio_style_cancel_scope(self):
        def job():
            return threading.current_thread().name

        async def main():
            with anyio.fail_after(5):
                return await asyncify(job)()

        assert anyio.run(main) != threading.current_thread().name


def assert_closed(*coroutines):
    for c in coroutines:
        assert inspect.getcoroutinestate(c) == inspect.CORO_CLOSED


P = typing.ParamSpec("P")
R = typing.TypeVar("R")


def def_wrappers():
    """The `def` functions the bridges' wrappers stand for, in a module of their own that defines P and R."""

    async def _wrapper(*args: "P.args", **kwargs: "P.kwargs") -> "R":
        pass

    asynchronous = _wrapper

    def _wrapper(*args: "P.args", **kwargs: "P.kwargs") -> "R":
        pass

    return {asyncify: asynchronous, syncify: _wrapper}


def blocking_job(x: int) -> str:
    return str(x)


async def async_job(x: int) -> str:
    return str(x)


class TestWrapperAnnotations:
    """The wrappers' string annotations resolve in the bridges' module, as a `def`'s do in its own."""

    @pytest.mark.parametrize("bridge, func", [(asyncify, blocking_job), (syncify, async_job)],
                             ids=["asyncify", "syncify"])
    def test_resolve_in_the_bridges_module(self, bridge, func):
        wrapper = bridge(func)
        assert wrapper.__globals__ is vars(concurrency)
        hints = {"args": concurrency.P.args, "kwargs": concurrency.P.kwargs, "return": concurrency.R}
        assert typing.get_type_hints(wrapper) == hints
        assert inspect.get_annotations(wrapper, eval_str=True) == hints

    @pytest.mark.parametrize("bridge, func", [(asyncify, blocking_job), (syncify, async_job)],
                             ids=["asyncify", "syncify"])
    def test_become_tools_as_a_def(self, bridge, func):
        made, expected = tool(bridge(func)), tool(def_wrappers()[bridge])
        assert made.func.__qualname__ == f"{bridge.__name__}.<locals>._wrapper"
        assert (made.name, made.input_schema, made.output_schema, made.is_async) == (
            expected.name, expected.input_schema, expected.output_schema, expected.is_async)


class TestParallelGatherValidation:
    @pytest.mark.parametrize("cap", [None, 0, -1])
    def test_no_coroutines(self, cap):
        assert asyncio.run(parallel_gather(max_concurrency=cap)) == []

    @pytest.mark.parametrize("cap", [0, -1, -2.5])
    def test_bad_cap_closes_everything(self, cap):
        async def main():
            first, second = where(1), where(2)
            with pytest.raises(ValueError) as caught:
                await parallel_gather(first, second, max_concurrency=cap)
            assert str(caught.value) == "max_concurrency must be greater than 0 when provided."
            assert_closed(first, second)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            asyncio.run(main())
            gc.collect()

    @pytest.mark.parametrize("make, type_name, index", [
        (lambda: [where(1), asyncio.ensure_future(where(2)), where(3)], "Task", 1),
        (lambda: [42], "int", 0),
        (lambda: [where(1), where(2), asyncio.get_running_loop().create_future()], "Future", 2),
    ])
    def test_non_coroutine_argument(self, make, type_name, index):
        async def main():
            items = make()
            with pytest.raises(TypeError) as caught:
                await parallel_gather(*items)
            assert str(caught.value) == (
                f"Expected coroutine objects, got '{type_name}' at index {index}. "
                "Pass coroutine expressions (e.g., worker(item)), not tasks.")
            assert_closed(*[c for c in items if asyncio.iscoroutine(c)])
            for other in items:
                if isinstance(other, asyncio.Future):
                    assert not other.cancelled()
                    other.cancel()

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            asyncio.run(main())
            gc.collect()

    def test_checks_run_when_awaited(self):
        pending = parallel_gather(max_concurrency=0)
        assert asyncio.iscoroutine(pending)
        pending.close()

    def test_native_coroutines_are_coroutines(self):
        async def main():
            return await parallel_gather(asyncify(lambda: 1)(), where(2), max_concurrency=1)

        assert [r if isinstance(r, int) else r[0] for r in asyncio.run(main())] == [1, 2]


class TestParallelGatherOutsideAsyncio:
    MESSAGE = "An asyncio event loop must be running to await parallel_gather()."

    def test_under_trio(self):
        trio = pytest.importorskip("trio")
        first, second = where(1), where(2)

        async def main():
            with pytest.raises(RuntimeError) as caught:
                await parallel_gather(first, second, max_concurrency=1)
            return str(caught.value)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert trio.run(main) == self.MESSAGE
            assert_closed(first, second)
            gc.collect()

    def test_plain_code_after_asyncio_run(self):
        asyncio.run(asyncio.sleep(0))
        first, second = where(1), where(2)
        pending = parallel_gather(first, second)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeError) as caught:
                pending.send(None)
            assert str(caught.value) == self.MESSAGE
            assert_closed(first, second)
            gc.collect()
        # No loop was made and set as a side effect.
        with pytest.raises(RuntimeError, match="no current event loop"):
            asyncio.get_event_loop()


class TestParallelGather:
    def test_results_in_argument_order(self):
        async def after(delay, value):
            await asyncio.sleep(delay)
            return value

        async def main():
            return await parallel_gather(after(0.03, "a"), after(0.02, "b"), after(0.01, "c"))

        assert asyncio.run(main()) == ["a", "b", "c"]

    @pytest.mark.parametrize("cap, count", [(1, 4), (2, 5), (3, 10), (None, 6)])
    def test_cap_holds(self, cap, count):
        running = []
        peak = []

        async def job(n):
            running.append(n)
            peak.append(len(running))
            await asyncio.sleep(0.005)
            running.remove(n)
            return n

        async def main():
            return await parallel_gather(*(job(n) for n in range(count)), max_concurrency=cap)

        assert asyncio.run(main()) == list(range(count))
        assert max(peak) == (count if cap is None else cap)

    @pytest.mark.parametrize("cap", [None, 2])
    def test_first_failure_after_siblings_finished(self, cap):
        error = ValueError("first")
        finished = []

        async def sleeper(n):
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                await asyncio.sleep(0.01)  # cleanup that itself waits
                finished.append(n)
                raise

        async def failing(delay, exc):
            await asyncio.sleep(delay)
            raise exc

        async def main():
            with pytest.raises(ValueError) as caught:
                await parallel_gather(sleeper(1), failing(0.01, error), failing(0.05, ValueError("second")),
                                      sleeper(2), max_concurrency=cap)
            assert caught.value is error
            return sorted(finished)

        assert asyncio.run(main()) == ([1, 2] if cap is None else [1])

    def test_cancelling_the_caller_cancels_and_drains_all(self):
        finished = []

        async def stubborn(n):
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                await asyncio.sleep(0.01)
                finished.append(n)
                return n

        async def main():
            task = asyncio.create_task(parallel_gather(stubborn(1), stubborn(2), stubborn(3)))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return sorted(finished)

        assert asyncio.run(main()) == [1, 2, 3]

    def test_waiting_coroutines_under_a_cap_never_start(self):
        started = []

        async def job(n):
            started.append(n)
            await asyncio.sleep(10)

        async def main():
            coroutines = [job(n) for n in range(5)]
            task = asyncio.create_task(parallel_gather(*coroutines, max_concurrency=1))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert_closed(*coroutines)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            asyncio.run(main())
            gc.collect()
        assert started == [0]

    @pytest.mark.parametrize("cap", [1, 2, None])
    def test_cancelled_before_any_task_started(self, cap):
        started = []

        async def job(n):
            started.append(n)
            await asyncio.sleep(10)

        async def main():
            coroutines = [job(n) for n in range(3)]
            task = asyncio.create_task(parallel_gather(*coroutines, max_concurrency=cap))
            await asyncio.sleep(0)  # the call made its tasks; none of them has run yet
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert_closed(*coroutines)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            asyncio.run(main())
            gc.collect()
        assert started == []

    def test_under_anyio(self):
        async def job(n):
            await anyio.sleep(0)
            return n

        async def main():
            with anyio.CancelScope():
                return await parallel_gather(*(job(n) for n in range(20)), max_concurrency=3)

        assert anyio.run(main) == list(range(20))

    def test_tasks_emptied_while_they_are_cancelled(self, run_hostile):
        """A task's done() is Python code (a task factory's class) that may change the list of tasks being
        cancelled: the clean-up goes on as the same loop in Python does (it ends early), and never reads
        past the list's end or closes a coroutine its task still runs."""
        lines = run_hostile("""
import asyncio

from vexa_core.concurrency import parallel_gather


class EmptyingTask(asyncio.Task):
    armed = False

    def done(self):
        if EmptyingTask.armed:
            EmptyingTask.armed = False
            for holder in gc.get_referrers(self):
                if type(holder) is list:
                    holder.clear()
            gc.collect()
            EmptyingTask.filler = [b"\\xff" * size for size in range(8, 2048, 8)]
        return super().done()


async def fail():
    await asyncio.sleep(0)
    EmptyingTask.armed = True
    raise ValueError("boom")


async def wait(log):
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        log.append("cancelled")
        raise


async def in_python(*coroutines):
    tasks = [asyncio.create_task(coroutine) for coroutine in coroutines]
    try:
        return await asyncio.gather(*tasks)
    except (Exception, asyncio.CancelledError):
        for task in tasks:
            if not task.done():
                task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


def run(gather):
    log = []

    async def main():
        asyncio.get_running_loop().set_task_factory(lambda loop, coro, **kw: EmptyingTask(coro, loop=loop, **kw))
        return await gather(fail(), wait(log), wait(log))

    return outcome(lambda: asyncio.run(main())), log


show(run(in_python))
show(run(parallel_gather))
""")
        assert lines == [repr((("raised", "ValueError", "boom"), ["cancelled", "cancelled"]))] * 2
