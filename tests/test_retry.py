import asyncio
import contextvars
import functools
import inspect
import random
import threading
import typing

import pydantic
import pytest

import vexa_core.concurrency as concurrency
import vexa_core.retry as retry_module
from vexa_core.retry import BASE_EXPONENTIAL_BACKOFF, RetryConfig, _calculate_delay, _retry_async, retry


@pytest.fixture
def warnings_logged(log_records):
    return log_records("vexa_core.retry")


@pytest.fixture
def sleeps(monkeypatch):
    """Records the delays of the retry loop and skips the waiting."""
    delays = []
    real_sleep = asyncio.sleep

    async def sleep(delay, *args, **kwargs):
        delays.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(retry_module.asyncio, "sleep", sleep)
    return delays


class Failing:
    """A callable that raises the given exceptions in turn, then returns its value."""

    def __init__(self, *errors, value="done", name="fetch"):
        self.errors = list(errors)
        self.value = value
        self.calls = 0
        self.__name__ = name

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        return self.value


def run(func, config=None, *args, **kwargs):
    return asyncio.run(_retry_async(func, *args, retry_config=config, **kwargs))


def keyword_target(func, is_async):
    """A sync or async function that passes its keyword arguments on to `func`."""
    if is_async:
        async def target(**kwargs):
            return func(**kwargs)
    else:
        def target(**kwargs):
            return func(**kwargs)
    return target


class TestRetryConfig:
    def test_defaults(self):
        config = RetryConfig()
        assert (config.max_retries, config.base_delay, config.max_delay, config.jitter, config.timeout) == (
            0, 1.0, 10.0, True, None)
        assert config.retry_on_exceptions == (Exception,)
        assert config.non_retryable_exceptions == (TimeoutError,)
        assert config.error_translators == [] and config.error_translators is not RetryConfig().error_translators
        assert BASE_EXPONENTIAL_BACKOFF == 2.0

    @pytest.mark.parametrize("fields", [
        {"max_retries": -1}, {"base_delay": 0}, {"max_delay": 0}, {"timeout": 0}, {"timeout": -1.0},
        {"retry_on_exceptions": (BaseException,)}, {"non_retryable_exceptions": (asyncio.CancelledError,)},
        {"retry_on_exceptions": ("ValueError",)}, {"error_translators": [1]},
    ])
    def test_rejected(self, fields):
        with pytest.raises(pydantic.ValidationError):
            RetryConfig(**fields)

    def test_delay_rule(self):
        with pytest.raises(ValueError) as caught:
            RetryConfig(base_delay=5, max_delay=1)
        assert "The 'max_delay' parameter must be greater than or equal to 'base_delay'." in str(caught.value)
        assert RetryConfig(base_delay=2.0, max_delay=2.0).max_delay == 2.0

    def test_coercion_and_unknown_fields(self):
        config = RetryConfig(retry_on_exceptions=[KeyError, ValueError], max_retires=5)
        assert config.retry_on_exceptions == (KeyError, ValueError)
        assert config.max_retries == 0 and not hasattr(config, "max_retires")


class TestCalculateDelay:
    def test_backoff_without_jitter(self):
        config = RetryConfig(jitter=False)
        assert [_calculate_delay(n, config) for n in range(6)] == [1.0, 2.0, 4.0, 8.0, 10.0, 10.0]
        config = RetryConfig(base_delay=0.5, max_delay=1.0, jitter=False)
        assert [_calculate_delay(n, config) for n in range(4)] == [0.5, 1.0, 1.0, 1.0]

    def test_seeded_jitter(self):
        config = RetryConfig(base_delay=0.5, max_delay=3.0)
        random.seed(1234)
        first = [_calculate_delay(n, config) for n in range(6)]
        random.seed(1234)
        assert [_calculate_delay(n, config) for n in range(6)] == first
        for n, delay in enumerate(first):
            plain = 0.5 * 2.0 ** n
            assert min(plain, 3.0) <= delay <= min(plain * 1.25, 3.0)

    @pytest.mark.parametrize("jitter", [True, False])
    @pytest.mark.parametrize("attempt", [1023, 1024, 1025, 5000, 10**6])
    def test_saturates_at_the_cap(self, attempt, jitter):
        config = RetryConfig(base_delay=4.0, max_delay=7.5, jitter=jitter)
        assert _calculate_delay(attempt, config) == 7.5


class TestRetryLoop:
    def test_default_is_one_attempt(self, warnings_logged, sleeps):
        error = ValueError("boom")
        func = Failing(error)
        with pytest.raises(ValueError) as caught:
            run(func)
        assert caught.value is error
        assert caught.value.__cause__ is None and caught.value.__suppress_context__
        assert func.calls == 1 and warnings_logged == [] and sleeps == []

    def test_gives_up_after_max_retries(self, warnings_logged, sleeps):
        last = ValueError("boom")
        func = Failing(ValueError("boom"), ValueError("boom"), ValueError("boom"), last)
        with pytest.raises(ValueError) as caught:
            run(func, RetryConfig(max_retries=3, jitter=False))
        assert caught.value is last and func.calls == 4
        assert sleeps == [1.0, 2.0, 4.0]
        assert [r.getMessage() for r in warnings_logged] == [
            f"Function fetch failed on attempt {n}/4. Retrying in {d} seconds. Error: boom"
            for n, d in [(1, "1.00"), (2, "2.00"), (3, "4.00")]]
        assert {r.levelname for r in warnings_logged} == {"WARNING"}

    def test_backoff_reaches_the_cap(self, sleeps):
        func = Failing(*[ValueError()] * 5)
        assert run(func, RetryConfig(max_retries=5, jitter=False)) == "done"
        assert sleeps == [1.0, 2.0, 4.0, 8.0, 10.0]

    def test_seeded_jitter_stays_in_range(self, sleeps):
        random.seed(99)
        run(Failing(*[ValueError()] * 4), RetryConfig(max_retries=4))
        for n, delay in enumerate(sleeps):
            assert min(2.0 ** n, 10.0) <= delay <= min(1.25 * 2.0 ** n, 10.0)

    def test_succeeds_after_failures(self, warnings_logged, sleeps):
        func = Failing(ValueError("a"), ValueError("b"), value=42)
        assert run(func, RetryConfig(max_retries=3, jitter=False)) == 42
        assert len(warnings_logged) == 2 and func.calls == 3

    def test_many_retries_never_overflow(self, sleeps):
        func = Failing(*[ValueError()] * 1100, value="finally")
        config = RetryConfig(max_retries=1100, base_delay=0.001, max_delay=0.002, jitter=False)
        assert run(func, config) == "finally"
        assert len(sleeps) == 1100 and set(sleeps[1:]) == {0.002}

    @pytest.mark.parametrize("config, retried", [
        (RetryConfig(max_retries=3, retry_on_exceptions=()), False),
        (RetryConfig(max_retries=3, retry_on_exceptions=(ConnectionError,)), False),
        (RetryConfig(max_retries=3, retry_on_exceptions=(ValueError,)), True),
        (RetryConfig(max_retries=3, non_retryable_exceptions=(ValueError,)), False),
    ])
    def test_policy(self, config, retried, warnings_logged, sleeps):
        func = Failing(ValueError("x"))
        if retried:
            assert run(func, config) == "done"
        else:
            with pytest.raises(ValueError):
                run(func, config)
        assert func.calls == (2 if retried else 1) and len(warnings_logged) == int(retried)

    def test_translation(self, warnings_logged, sleeps):
        originals = [ValueError(f"v{n}") for n in range(3)]
        translated = []

        def to_connection_error(exc):
            new = ConnectionError(f"translated {exc}")
            translated.append(new)
            return new

        config = RetryConfig(max_retries=2, jitter=False, retry_on_exceptions=(ConnectionError,),
                             error_translators=[to_connection_error])
        with pytest.raises(ConnectionError) as caught:
            run(Failing(*originals), config)
        assert caught.value is translated[-1]
        assert caught.value.__context__ is originals[-1]
        assert caught.value.__cause__ is None and caught.value.__suppress_context__
        assert [r.getMessage().split("Error: ")[1] for r in warnings_logged] == ["translated v0", "translated v1"]

    def test_translators_apply_in_order(self, sleeps):
        seen = []

        def first(exc):
            seen.append(("first", exc))
            return KeyError("first")

        def second(exc):
            seen.append(("second", exc))
            return LookupError("second")

        error = ValueError("raw")
        with pytest.raises(LookupError, match="second"):
            run(Failing(error), RetryConfig(error_translators=[first, second]))
        assert seen[0] == ("first", error) and seen[1][0] == "second" and isinstance(seen[1][1], KeyError)

    def test_translator_error_leaves_at_once(self, sleeps):
        error = ValueError("raw")

        def broken(exc):
            raise RuntimeError("translator broke")

        func = Failing(error, error)
        with pytest.raises(RuntimeError, match="translator broke") as caught:
            run(func, RetryConfig(max_retries=3, error_translators=[broken]))
        assert caught.value.__context__ is error and func.calls == 1

    def test_translated_into_a_never_retried_error(self, warnings_logged, sleeps):
        func = Failing(ValueError("x"))
        with pytest.raises(TimeoutError):
            run(func, RetryConfig(max_retries=3, error_translators=[lambda exc: TimeoutError("t")]))
        assert func.calls == 1 and warnings_logged == []

    def test_not_implemented_is_never_retried(self, warnings_logged, sleeps):
        origin = KeyError("origin")
        error = NotImplementedError("later")
        error.__cause__ = origin
        func = Failing(error)
        config = RetryConfig(max_retries=3, retry_on_exceptions=(NotImplementedError,), non_retryable_exceptions=())
        with pytest.raises(NotImplementedError) as caught:
            run(func, config)
        assert caught.value is error and caught.value.__cause__ is origin
        assert func.calls == 1 and warnings_logged == []

    @pytest.mark.parametrize("never, calls", [((TimeoutError,), 1), ((), 2)])
    def test_timeout_error_of_the_function(self, never, calls, sleeps):
        error = TimeoutError("slow upstream")
        func = Failing(error)
        config = RetryConfig(max_retries=3, non_retryable_exceptions=never)
        if calls == 1:
            with pytest.raises(TimeoutError) as caught:
                run(func, config)
            assert caught.value is error and caught.value.__cause__ is None
        else:
            assert run(func, config) == "done"
        assert func.calls == calls

    def test_own_cause_of_the_final_failure_is_kept(self, sleeps):
        origin = KeyError("func's own cause")
        error = _raise_from(ValueError("final"), origin)
        with pytest.raises(ValueError) as caught:
            run(Failing(error, error), RetryConfig(max_retries=1))
        assert caught.value is error and caught.value.__cause__ is origin

    def test_translators_cause_is_kept(self, sleeps):
        origin = OSError("socket")

        def translate(exc):
            new = ConnectionError("down")
            new.__cause__ = origin
            return new

        with pytest.raises(ConnectionError) as caught:
            run(Failing(ValueError("raw")), RetryConfig(error_translators=[translate]))
        assert caught.value.__cause__ is origin

    def test_time_limit_during_a_delay(self):
        func = Failing(*[ValueError()] * 5)
        with pytest.raises(TimeoutError):
            run(func, RetryConfig(max_retries=3, timeout=0.2, base_delay=1.0))
        assert func.calls == 1

    def test_time_limit_ends_a_slow_first_attempt(self):
        calls = []

        async def slow():
            calls.append(1)
            await asyncio.sleep(10)

        with pytest.raises(TimeoutError):
            run(slow, RetryConfig(max_retries=3, timeout=0.1))
        assert calls == [1]

    @pytest.mark.parametrize("make, expected", [
        (lambda: (lambda: asyncio.sleep(0, "awaited")), "awaited"),
        (lambda: (lambda: None), None),
        (lambda: (lambda: (1, 2)), (1, 2)),
    ])
    def test_results(self, make, expected):
        assert run(make()) == expected

    def test_failing_awaitable_counts_as_an_attempt(self, sleeps):
        attempts = []

        def returns_failing_coroutine():
            attempts.append(1)

            async def fail():
                if len(attempts) < 2:
                    raise ValueError("later")
                return "ok"

            return fail()

        assert run(returns_failing_coroutine, RetryConfig(max_retries=1)) == "ok"
        assert len(attempts) == 2

    def test_cancelled_during_a_delay(self):
        func = Failing(*[ValueError()] * 5)

        async def main():
            task = asyncio.create_task(_retry_async(func, retry_config=RetryConfig(max_retries=3)))
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert func.calls == 1

    @pytest.mark.parametrize("timeout", [None, 30.0])
    def test_cancelled_during_an_attempt(self, timeout):
        seen = []

        async def slow():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                seen.append("cancelled inside")
                raise

        async def main():
            config = RetryConfig(max_retries=3, timeout=timeout)
            task = asyncio.create_task(retry(slow, retry_config=config))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert seen == ["cancelled inside"]

    def test_attempts_run_in_the_callers_context(self, sleeps):
        request = contextvars.ContextVar("request")
        seen = []

        async def handler():
            seen.append(request.get())
            request.set("changed inside")
            if len(seen) < 2:
                raise ValueError("again")
            return request.get()

        async def main():
            request.set("r-1")
            result = await retry(handler, retry_config=RetryConfig(max_retries=1))
            return result, request.get()

        assert asyncio.run(main()) == ("changed inside", "changed inside")
        assert seen == ["r-1", "changed inside"]

    def test_cancellation_of_the_function_is_not_retried(self, sleeps):
        func = Failing(asyncio.CancelledError(), KeyboardInterrupt())
        with pytest.raises(asyncio.CancelledError):
            run(func, RetryConfig(max_retries=3))
        assert func.calls == 1 and sleeps == []

    def test_fresh_default_configuration(self, sleeps):
        func = Failing(ValueError())
        with pytest.raises(ValueError):
            run(func, None)
        assert func.calls == 1

    @pytest.mark.parametrize("start, changed_to, calls", [(1, 5, 2), (3, 0, 4), (2, 1, 3)])
    def test_bound_read_once_when_the_config_changes(self, start, changed_to, calls, sleeps):
        # A configuration shared with other calls may change while one call retries.
        config = RetryConfig(max_retries=start, jitter=False)
        last = ValueError("last")
        errors = [ValueError(str(n)) for n in range(calls - 1)] + [last]
        func = Failing(*errors)

        def mutating():
            config.max_retries = changed_to
            return func()

        with pytest.raises(ValueError) as caught:
            run(mutating, config)
        assert caught.value is last and func.calls == calls

    def test_never_none_for_a_failure(self, monkeypatch, sleeps):
        async def never_decides(*args, **kwargs):
            return None

        monkeypatch.setattr(retry_module, "_process_retry_exception", never_decides)
        last = ValueError("last")
        func = Failing(ValueError("first"), last)
        with pytest.raises(ValueError) as caught:
            run(func, RetryConfig(max_retries=1))
        assert caught.value is last and func.calls == 2

    def test_warning_names_callables_without_a_name(self, warnings_logged, sleeps):
        def fetch(n):
            if not warnings_logged:
                raise ValueError("once")
            return n

        partial = functools.partial(fetch, 7)
        assert run(partial, RetryConfig(max_retries=1, jitter=False)) == 7
        assert warnings_logged[0].getMessage().startswith(f"Function {partial!r} failed on attempt 1/2.")


class TestFinalFailureCause:
    # Called directly on the last attempt, _process_retry_exception raises `exc` from None, with the cause it
    # is given as the context when that is an exception; another object is no exception and leaves none.
    SCRIPT = """
import asyncio, gc
from vexa_core import retry

def fetch():
    pass

for _ in range(2):
    error = ValueError("last")
    try:
        asyncio.run(retry._process_retry_exception(error, 0, retry.RetryConfig(), fetch, CAUSE))
    except ValueError as caught:
        print(caught is error, caught.__cause__, caught.__suppress_context__, repr(caught.__context__))
    gc.collect()
"""

    @pytest.mark.parametrize("cause, context", [
        ("5", "None"),
        ("None", "None"),
        ("'text'", "None"),
        ("KeyError('first')", "KeyError('first')"),
    ])
    def test_context(self, run_python, cause, context):
        result = run_python(f"CAUSE = {cause}\n" + self.SCRIPT)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [f"True None True {context}"] * 2


def _raise_from(error, cause):
    try:
        raise error from cause
    except type(error) as caught:
        return caught


class TestDirectForm:
    def test_passes_arguments_and_config(self, sleeps):
        seen = []

        def func(*args, **kwargs):
            seen.append((args, kwargs))
            if len(seen) == 1:
                raise ValueError()
            return "value"

        async def main():
            return await retry(func, 1, 2, retry_config=RetryConfig(max_retries=1), x=3)

        assert asyncio.run(main()) == "value"
        assert seen == [((1, 2), {"x": 3})] * 2

    def test_nothing_runs_until_awaited(self):
        func = Failing()
        pending = retry(func)
        assert asyncio.iscoroutine(pending) and pending.__name__ == "async_wrapper"
        assert pending.__qualname__ == "retry.<locals>.async_wrapper"
        pending.close()
        assert func.calls == 0

    def test_plain_function_runs_on_the_loop_thread(self):
        async def main():
            return await retry(threading.current_thread), threading.current_thread()

        ran_on, loop_thread = asyncio.run(main())
        assert ran_on is loop_thread

    def test_bare_decorator_binds_a_coroutine(self):
        calls = []

        @retry
        def once():
            calls.append(1)
            return "once"

        assert asyncio.iscoroutine(once)
        assert asyncio.run(once) == "once" and calls == [1]


class TestDecorator:
    def test_coroutine_function(self):
        @retry()
        async def fetch(url: str, *, timeout: float = 1.0) -> str:
            """Fetches a page."""
            return f"{url}:{timeout}"

        assert inspect.iscoroutinefunction(fetch)
        assert fetch.__name__ == "fetch" and fetch.__doc__ == "Fetches a page."
        assert str(inspect.signature(fetch)) == "(url: str, *, timeout: float = 1.0) -> str"
        assert fetch.__wrapped__.__name__ == "fetch"
        assert asyncio.run(fetch("u", timeout=2)) == "u:2"
        first, second = fetch("a"), fetch("b")
        assert first is not second
        first.close()
        second.close()

    def test_plain_function_retried_on_the_portal(self, warnings_logged):
        threads = []

        @retry(RetryConfig(max_retries=2, base_delay=0.01))
        def fetch(n):
            """Fetches n."""
            threads.append(threading.current_thread())
            if len(threads) < 3:
                raise ConnectionError("flaky")
            return n * 10

        assert not inspect.iscoroutinefunction(fetch)
        assert fetch.__name__ == "fetch" and fetch.__doc__ == "Fetches n."
        assert str(inspect.signature(fetch)) == "(n)"
        assert fetch(4) == 40
        assert len(warnings_logged) == 2
        assert threading.current_thread() not in threads and len(set(threads)) == 1

    @pytest.mark.parametrize("is_async", [False, True])
    def test_keyword_configures_the_decorator(self, sleeps, is_async):
        func = Failing(ValueError("once"), ValueError("twice"))
        decorated = retry(retry_config=RetryConfig(max_retries=3, base_delay=0.5, jitter=False))(
            keyword_target(func, is_async))
        result = decorated()
        assert (asyncio.run(result) if is_async else result) == "done"
        assert func.calls == 3 and sleeps == [0.5, 1.0]

    def test_configuration_given_both_ways_is_refused(self):
        with pytest.raises(TypeError, match="positionally or as retry_config, not both"):
            retry(RetryConfig(), retry_config=RetryConfig())

    def test_plain_function_returning_a_coroutine(self):
        async def on_portal():
            return threading.current_thread()

        decorated = retry()(lambda: on_portal())
        assert decorated() is not threading.current_thread()

    def test_plain_function_error_comes_back_chained(self):
        error = ValueError("plain")

        @retry()
        def fail():
            raise error

        with pytest.raises(ValueError) as caught:
            fail()
        assert caught.value is error
        assert type(caught.value.__cause__) is concurrency._UserCallError

    def test_method(self):
        seen = []

        class Client:
            @retry(RetryConfig(max_retries=1, base_delay=0.01))
            def fetch(self, n):
                seen.append(self)
                if len(seen) < 2:
                    raise ValueError("again")
                return n

            @retry(RetryConfig(max_retries=1, base_delay=0.01))
            async def afetch(self, n):
                seen.append(self)
                if len(seen) < 4:
                    raise ValueError("again")
                return n

        client = Client()
        assert client.fetch(1) == 1
        assert asyncio.run(client.afetch(2)) == 2
        assert seen == [client] * 4

    @pytest.mark.parametrize("is_async", [False, True])
    def test_retry_config_keyword_collides(self, is_async):
        func = Failing()
        target = keyword_target(func, is_async)

        decorated = retry()(target)
        with pytest.raises(TypeError, match="multiple values for keyword argument 'retry_config'"):
            result = decorated(retry_config=RetryConfig())
            if asyncio.iscoroutine(result):
                asyncio.run(result)
        assert func.calls == 0

    def test_sync_calls_from_threads_share_the_portal(self):
        active = []
        overlaps = []
        lock = threading.Lock()

        @retry()
        def work(n):
            with lock:
                active.append(n)
                overlaps.append(len(active))
            threading.Event().wait(0.01)
            with lock:
                active.remove(n)
            return n * n

        results = {}
        threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, work(n))) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert results == {n: n * n for n in range(6)}
        assert max(overlaps) == 1


class TestTypingForms:
    def test_two_overloads_ahead_of_the_implementation(self):
        direct, decorator = typing.get_overloads(retry)
        assert inspect.iscoroutinefunction(direct) and not inspect.iscoroutinefunction(decorator)
        assert {f.__module__ for f in (direct, decorator)} == {"vexa_core.retry"}
        assert {f.__qualname__ for f in (direct, decorator)} == {"retry"}
        assert list(inspect.signature(direct).parameters) == ["func", "args", "retry_config", "kwargs"]
        assert inspect.signature(direct).return_annotation is retry_module.T
        assert str(inspect.signature(decorator)) == (
            "(config: vexa_core.retry.RetryConfig | None = None)"
            " -> Callable[[Callable[..., Any]], Callable[..., Any]]")


class TestEngineLookup:
    """The entry points look the engine up in the module on every call, so a replacement takes effect."""

    @pytest.mark.parametrize("name", ["_retry_async", "_execute_with_retry"])
    @pytest.mark.parametrize("form", ["direct", "async", "sync"])
    def test_replaced_engine_function_is_used(self, monkeypatch, name, form):
        original = getattr(retry_module, name)
        calls = []

        def spy(*args, **kwargs):
            calls.append(args[0])
            return original(*args, **kwargs)

        monkeypatch.setattr(retry_module, name, spy)
        config = RetryConfig(timeout=5.0) if name == "_execute_with_retry" else None

        async def afetch(n):
            return n

        def fetch(n):
            return n

        if form == "direct":
            async def main():
                return await retry(afetch, 3, retry_config=config)
            assert asyncio.run(main()) == 3
            assert calls == [afetch]
        elif form == "async":
            assert asyncio.run(retry(config)(afetch)(3)) == 3
            assert calls == [afetch]
        else:
            assert retry(config)(fetch)(3) == 3
            assert calls == [fetch]

    @pytest.mark.parametrize("is_async", [False, True])
    def test_func_keyword_collides(self, is_async):
        func = Failing()
        target = keyword_target(func, is_async)

        with pytest.raises(TypeError, match=r"_retry_async\(\) got multiple values for argument 'func'"):
            result = retry()(target)(func=1)
            if asyncio.iscoroutine(result):
                asyncio.run(result)
        assert func.calls == 0
