import asyncio
import contextlib
import contextvars
import inspect
import threading
from typing import Any

import pydantic
import pytest

from vexa_core.observability import content_capture
from vexa_core.observability.content_capture import (
    DEFAULT_MAX_ATTRIBUTE_BYTES,
    CaptureDomain,
    ContentCaptureConfig,
    build_content_capture_accessors,
    capture_content,
    get_registered_capture_domains,
)


@pytest.fixture(autouse=True)
def private_registry(monkeypatch):
    """Domains built by a test vanish with it; the library's own domain stays visible."""
    registry = dict(content_capture._DOMAIN_REGISTRY)
    monkeypatch.setattr(content_capture, "_DOMAIN_REGISTRY", registry)
    return registry


class TraceConfig(ContentCaptureConfig):
    """A domain defined by an application: its own switches on the shared base."""

    capture_prompts: bool = False
    redact: list[str] = []


def make_domain(name="tracing_test", default=None):
    default = TraceConfig() if default is None else default
    configure, get = build_content_capture_accessors(default, name=name)
    return configure, get, get.override, default


def run_in_thread(fn, *, context=None):
    out = []
    target = (lambda: out.append(context.run(fn))) if context is not None else (lambda: out.append(fn()))
    t = threading.Thread(target=target)
    t.start()
    t.join(timeout=10)
    assert not t.is_alive()
    return out[0]


class TestConfigModel:
    def test_base_fields_and_settings(self):
        config = ContentCaptureConfig()
        assert config.max_attribute_bytes == DEFAULT_MAX_ATTRIBUTE_BYTES == 65536
        assert ContentCaptureConfig.model_config["strict"] is True
        assert ContentCaptureConfig.model_config["extra"] == "forbid"
        assert ContentCaptureConfig.model_config["frozen"] is True
        assert ContentCaptureConfig.__module__ == "vexa_core.observability.content_capture"
        assert ContentCaptureConfig.__doc__.startswith("Base for process-wide opt-in content-capture configs.")
        field = ContentCaptureConfig.model_fields["max_attribute_bytes"]
        assert field.description == "Maximum number of bytes to capture for each attribute."

    @pytest.mark.parametrize(
        "kwargs",
        [{"max_attribute_bytes": 0}, {"max_attribute_bytes": "10"}, {"max_attribute_bytes": 1.0},
         {"max_attribute_bytes": True}, {"other": 1}],
    )
    def test_strict_validation(self, kwargs):
        with pytest.raises(pydantic.ValidationError):
            ContentCaptureConfig(**kwargs)

    def test_frozen_and_hashable(self):
        config = ContentCaptureConfig(max_attribute_bytes=10)
        with pytest.raises(pydantic.ValidationError):
            config.max_attribute_bytes = 11
        assert hash(config) == hash(ContentCaptureConfig(max_attribute_bytes=10))

    def test_subclass_inherits_settings(self):
        with pytest.raises(pydantic.ValidationError):
            TraceConfig(capture_prompts=1)
        with pytest.raises(pydantic.ValidationError):
            TraceConfig(unknown=True)
        assert list(TraceConfig.model_fields) == ["max_attribute_bytes", "capture_prompts", "redact"]

    def test_capture_domain_enum(self):
        assert [(m.name, m.value) for m in CaptureDomain] == [
            ("COMPONENT_IO", "component_io_capture"), ("LM_TRACE_CONTENT", "lm_trace_content")]
        assert CaptureDomain.COMPONENT_IO == "component_io_capture"
        assert f"{CaptureDomain.LM_TRACE_CONTENT}" == "lm_trace_content"
        assert CaptureDomain.__doc__ == "Common content-capture domain names."
        assert CaptureDomain.__module__ == "vexa_core.observability.content_capture"

    def test_domain_entry(self):
        entry = content_capture._DomainEntry
        assert entry._fields == ("override", "normalize")
        assert entry.__doc__ == "A registered domain's scoped-override context manager and config normalizer."
        assert issubclass(entry, tuple)

    def test_type_var(self):
        assert content_capture.T.__bound__ is ContentCaptureConfig
        assert content_capture.T.__module__ == "vexa_core.observability.content_capture"


class TestBuilder:
    @pytest.mark.parametrize("name", ["", "   ", "\t\n"])
    def test_blank_name(self, name):
        before = get_registered_capture_domains()
        with pytest.raises(ValueError) as info:
            build_content_capture_accessors(TraceConfig(), name=name)
        assert str(info.value) == "name must be a non-empty string"
        assert get_registered_capture_domains() == before

    def test_name_without_strip(self):
        before = get_registered_capture_domains()
        with pytest.raises(AttributeError):
            build_content_capture_accessors(TraceConfig(), name=5)
        assert get_registered_capture_domains() == before

    def test_name_is_keyword_only(self):
        with pytest.raises(TypeError):
            build_content_capture_accessors(TraceConfig(), "positional")

    def test_duplicate_keeps_first_domain(self, private_registry):
        configure, get, override, default = make_domain("dup")
        first_entry = private_registry["dup"]
        with pytest.raises(ValueError) as info:
            build_content_capture_accessors(TraceConfig(capture_prompts=True), name="dup")
        assert str(info.value) == "content-capture domain 'dup' is already registered"
        assert private_registry["dup"] is first_entry
        assert first_entry.override is override
        assert get() is default
        configure({"capture_prompts": True})
        assert get().capture_prompts is True
        with override(None):
            assert get() is default

    @pytest.mark.parametrize(
        "first, second",
        [(CaptureDomain.LM_TRACE_CONTENT, "lm_trace_content"), ("lm_trace_content", CaptureDomain.LM_TRACE_CONTENT)],
    )
    def test_member_and_text_collide(self, first, second):
        make_domain(first)
        with pytest.raises(ValueError) as info:
            make_domain(second)
        assert str(info.value) == f"content-capture domain {second!r} is already registered"

    def test_library_domain_refused(self):
        for name in (CaptureDomain.COMPONENT_IO, "component_io_capture"):
            with pytest.raises(ValueError, match="is already registered"):
                build_content_capture_accessors(ContentCaptureConfig(), name=name)

    @pytest.mark.parametrize(
        "name, label",
        [("spans", "spans"), (CaptureDomain.LM_TRACE_CONTENT, "lm_trace_content"), (" padded ", " padded ")],
    )
    def test_generated_function_identity(self, name, label, private_registry):
        configure, get, override, _ = make_domain(name)
        for fn, fn_name, local, template in [
            (configure, f"configure_{label}", "configure", content_capture._CONFIGURE_DOC),
            (get, f"get_{label}_config", "get", content_capture._GET_DOC),
            (override, f"override_{label}", "override", content_capture._OVERRIDE_DOC),
        ]:
            assert fn.__name__ == fn_name
            assert fn.__qualname__ == f"build_content_capture_accessors.<locals>.{local}"
            assert fn.__doc__ == template.format(name=name)
            assert fn.__module__ == "vexa_core.observability.content_capture"
        assert repr(name) in get.__doc__
        # The name is used exactly as passed: white space is part of it.
        assert label in private_registry and private_registry[label].override is override

    def test_signatures(self):
        configure, get, override, _ = make_domain()
        assert list(inspect.signature(configure).parameters) == ["config"]
        assert inspect.signature(configure).parameters["config"].default is None
        assert inspect.signature(override).parameters["config"].default is None
        assert list(inspect.signature(get).parameters) == []
        signature = inspect.signature(build_content_capture_accessors)
        assert [(p.name, p.kind) for p in signature.parameters.values()] == [
            ("default", inspect.Parameter.POSITIONAL_OR_KEYWORD), ("name", inspect.Parameter.KEYWORD_ONLY)]

    def test_docs_of_module_functions(self):
        assert build_content_capture_accessors.__doc__.startswith(
            "Build an isolated (configure, get) pair for one content-capture config domain.")
        assert get_registered_capture_domains.__doc__.startswith(
            "Return the sorted names of the capture domains currently registered.")
        assert capture_content.__doc__.startswith(
            "Scope one or more registered capture domains for the duration of the block.")
        assert content_capture.__doc__ == "Shared, reusable opt-in content-capture config primitive."

    def test_domains_are_isolated(self):
        configure_a, get_a, _, default_a = make_domain("a")
        configure_b, get_b, override_b, default_b = make_domain("b")
        configure_a({"capture_prompts": True})
        assert get_b() is default_b
        with override_b({"max_attribute_bytes": 5}):
            assert get_a().capture_prompts is True and get_a().max_attribute_bytes == 65536


class TestNormalizer:
    @pytest.fixture
    def domain(self):
        return make_domain()

    def test_none_is_the_default_instance(self, domain):
        configure, get, override, default = domain
        configure(TraceConfig(capture_prompts=True))
        configure(None)
        assert get() is default
        configure(TraceConfig(capture_prompts=True))
        configure()
        assert get() is default

    def test_dict_becomes_a_new_validated_record(self, domain):
        configure, get, _, default = domain
        configure({"capture_prompts": True, "redact": ["key"]})
        config = get()
        assert type(config) is TraceConfig and config is not default
        assert config.capture_prompts is True and config.redact == ["key"] and config.max_attribute_bytes == 65536

    def test_dict_subclass(self, domain):
        class Settings(dict):
            pass

        configure, get, _, _ = domain
        configure(Settings(capture_prompts=True))
        assert get().capture_prompts is True

    def test_record_stored_as_is(self, domain):
        configure, get, _, _ = domain
        record = TraceConfig(max_attribute_bytes=3)
        configure(record)
        assert get() is record

    def test_subclass_record_accepted(self, domain):
        class Stricter(TraceConfig):
            pass

        configure, get, _, _ = domain
        record = Stricter(capture_prompts=True)
        configure(record)
        assert get() is record

    @pytest.mark.parametrize("value, type_name", [("on", "str"), (42, "int"), ([], "list"), (ContentCaptureConfig(), "ContentCaptureConfig")])
    def test_wrong_kind(self, domain, value, type_name):
        configure, get, override, default = domain
        with pytest.raises(TypeError) as info:
            configure(value)
        assert str(info.value) == f"config must be None, a dict, or a TraceConfig, got {type_name}"
        assert get() is default
        with pytest.raises(TypeError):
            with override(value):
                pass
        assert get() is default

    @pytest.mark.parametrize("value", [{"max_attribute_bytes": 0}, {"nope": 1}, {"capture_prompts": "yes"}])
    def test_invalid_dict_keeps_previous(self, domain, value):
        configure, get, _, _ = domain
        previous = TraceConfig(max_attribute_bytes=7)
        configure(previous)
        with pytest.raises(pydantic.ValidationError):
            configure(value)
        assert get() is previous

    def test_registered_normalizer(self, domain, private_registry):
        _, _, _, default = domain
        normalize = private_registry["tracing_test"].normalize
        assert normalize.__name__ == "_normalize"
        assert normalize(None) is default
        record = TraceConfig()
        assert normalize(record) is record
        assert normalize({"redact": ["a"]}).redact == ["a"]
        with pytest.raises(TypeError, match=r"^config must be None, a dict, or a TraceConfig, got float$"):
            normalize(1.5)


class TestConfigure:
    def test_process_wide_for_other_threads(self):
        configure, get, _, _ = make_domain()
        configure({"capture_prompts": True})
        assert run_in_thread(get).capture_prompts is True

    def test_returns_none(self):
        configure, _, _, _ = make_domain()
        assert configure({"capture_prompts": True}) is None


class TestOverride:
    def test_scoped_then_restored(self):
        configure, get, override, default = make_domain()
        a = TraceConfig(capture_prompts=True)
        b = TraceConfig(max_attribute_bytes=9)
        with override(a) as entered:
            assert entered is None
            assert get() is a
            configure(b)
            assert get() is a
        assert get() is b

    def test_nested(self):
        configure, get, override, default = make_domain()
        a, b = TraceConfig(max_attribute_bytes=1), TraceConfig(max_attribute_bytes=2)
        configure({"capture_prompts": True})
        process_wide = get()
        with override(a):
            with override(b):
                assert get() is b
            assert get() is a
        assert get() is process_wide

    def test_none_scopes_the_default_even_when_configured(self):
        configure, get, override, default = make_domain()
        configure({"capture_prompts": True})
        with override(TraceConfig(max_attribute_bytes=4)):
            with override(None):
                assert get() is default
            with override():
                assert get() is default

    def test_exception_propagates_and_restores(self):
        _, get, override, default = make_domain()
        error = RuntimeError("boom")
        with pytest.raises(RuntimeError) as info:
            with override({"capture_prompts": True}):
                raise error
        assert info.value is error
        assert get() is default

    def test_normalised_on_entry_not_on_call(self):
        configure, get, override, default = make_domain()
        scope = override(object())
        with pytest.raises(TypeError):
            with scope:
                pytest.fail("the block must not run")
        assert get() is default

    def test_single_use(self):
        _, get, override, _ = make_domain()
        scope = override({"capture_prompts": True})
        with scope:
            pass
        with pytest.raises(RuntimeError):
            with scope:
                pass

    def test_is_a_context_manager_and_decorator(self):
        _, get, override, default = make_domain()
        scope = override({"capture_prompts": True})
        assert isinstance(scope, contextlib.AbstractContextManager)

        @override({"capture_prompts": True})
        def read():
            return get()

        assert read().capture_prompts is True
        assert read().capture_prompts is True
        assert get() is default

    def test_exit_in_another_context_fails_loudly(self):
        _, get, override, _ = make_domain()
        scope = override({"capture_prompts": True})
        scope.__enter__()
        with pytest.raises(ValueError):
            contextvars.copy_context().run(scope.__exit__, None, None, None)
        scope.__exit__(None, None, None)


class TestContextPropagation:
    def test_sibling_task_does_not_see_it(self):
        _, get, override, default = make_domain()
        scoped = TraceConfig(capture_prompts=True)

        async def main():
            entered, checked = asyncio.Event(), asyncio.Event()
            seen = {}

            async def scoper():
                with override(scoped):
                    entered.set()
                    await checked.wait()
                    seen["scoper"] = get()

            async def sibling():
                await entered.wait()
                seen["sibling"] = get()
                checked.set()

            await asyncio.gather(scoper(), sibling())
            return seen

        seen = asyncio.run(main())
        assert seen == {"scoper": scoped, "sibling": default}
        assert seen["scoper"] is scoped and seen["sibling"] is default

    def test_child_task_sees_it_and_survives_await(self):
        _, get, override, default = make_domain()
        outer, inner = TraceConfig(max_attribute_bytes=1), TraceConfig(max_attribute_bytes=2)

        async def child():
            assert get() is outer
            with override(inner):
                await asyncio.sleep(0)
                return get()

        async def main():
            before = asyncio.create_task(asyncio.sleep(0, result=None))
            with override(outer):
                early = asyncio.create_task(child_probe())
                await asyncio.sleep(0)
                in_child = await asyncio.create_task(child())
                assert get() is outer
            await before
            return in_child, await early

        async def child_probe():
            await asyncio.sleep(0)
            return get()

        in_child, probe = asyncio.run(main())
        assert in_child is inner
        assert probe is outer

    def test_task_created_before_the_block(self):
        _, get, override, default = make_domain()

        async def main():
            go = asyncio.Event()

            async def early():
                await go.wait()
                return get()

            task = asyncio.create_task(early())
            await asyncio.sleep(0)
            with override({"capture_prompts": True}):
                go.set()
                return await task

        assert asyncio.run(main()) is default

    def test_threads(self):
        configure, get, override, default = make_domain()
        scoped = TraceConfig(capture_prompts=True)
        with override(scoped):
            assert run_in_thread(get) is default
            assert run_in_thread(get, context=contextvars.copy_context()) is scoped
        assert get() is default

    def test_copied_context(self):
        _, get, override, default = make_domain()
        scoped = TraceConfig(capture_prompts=True)
        before = contextvars.copy_context()
        with override(scoped):
            inside = contextvars.copy_context()
        assert inside.run(get) is scoped
        assert before.run(get) is default
        assert get() is default

    def test_override_inside_copied_context_stays_there(self):
        _, get, override, default = make_domain()

        def scoped_read():
            with override({"capture_prompts": True}):
                return get()

        assert contextvars.copy_context().run(scoped_read).capture_prompts is True
        assert get() is default

    def test_nested_across_tasks(self):
        _, get, override, default = make_domain()
        a, b = TraceConfig(max_attribute_bytes=1), TraceConfig(max_attribute_bytes=2)

        async def worker(config, started, release):
            with override(config):
                started.set()
                await release.wait()
                return get()

        async def main():
            with override(a):
                s1, s2, release = asyncio.Event(), asyncio.Event(), asyncio.Event()
                t1 = asyncio.create_task(worker(b, s1, release))
                t2 = asyncio.create_task(worker(None, s2, release))
                await s1.wait()
                await s2.wait()
                assert get() is a
                release.set()
                results = await asyncio.gather(t1, t2)
                assert get() is a
            return results

        assert asyncio.run(main()) == [b, default]


def test_anyio_task_group_children_see_the_scope():
    import anyio

    _, get, override, default = make_domain()
    seen = []

    async def child():
        await anyio.sleep(0)
        seen.append(get())

    async def main():
        with override({"capture_prompts": True}):
            async with anyio.create_task_group() as tg:
                tg.start_soon(child)
                await anyio.to_thread.run_sync(lambda: seen.append(get()))
        seen.append(get())

    anyio.run(main)
    assert [config.capture_prompts for config in seen] == [True, True, False]
    assert seen[-1] is default


class EventLog:
    """A registry entry whose override records entry and exit, to observe ordering."""

    def __init__(self, log, name, fail_on_enter=False):
        self.log, self.name, self.fail_on_enter = log, name, fail_on_enter

    def normalize(self, value):
        self.log.append(("normalize", self.name))
        if value == "bad":
            raise TypeError(f"bad value for {self.name}")
        return value

    def override(self, value):
        @contextlib.contextmanager
        def scope():
            if self.fail_on_enter:
                raise LookupError(f"enter {self.name}")
            self.log.append(("enter", self.name))
            try:
                yield
            finally:
                self.log.append(("exit", self.name))

        return scope()

    def entry(self):
        return content_capture._DomainEntry(self.override, self.normalize)


class TestCaptureContent:
    def test_no_keywords(self):
        _, get, _, default = make_domain()
        with capture_content() as entered:
            assert entered is None
            assert get() is default

    def test_scopes_several_domains(self):
        configure_a, get_a, _, default_a = make_domain("a")
        _, get_b, _, default_b = make_domain("b")
        configure_a({"max_attribute_bytes": 3})
        process_a = get_a()
        with capture_content(a=None, b={"capture_prompts": True}):
            assert get_a() is default_a
            assert get_b().capture_prompts is True
        assert get_a() is process_a and get_b() is default_b

    def test_unknown_name_applies_nothing(self):
        _, get, _, default = make_domain("known")
        with pytest.raises(KeyError) as info:
            with capture_content(known={"capture_prompts": True}, unknown=None):
                pytest.fail("the block must not run")
        error = info.value
        assert error.args == ("no registered content-capture domain 'unknown'",)
        assert error.__cause__ is None and error.__suppress_context__ is True
        assert isinstance(error.__context__, KeyError) and error.__context__.args == ("unknown",)
        assert get() is default

    def test_unknown_name_inside_an_except_block(self):
        outer = OSError("handled")
        try:
            raise outer
        except OSError:
            with pytest.raises(KeyError) as info:
                with capture_content(unknown=None):
                    pass
        assert info.value.__context__.__context__ is outer

    def test_lm_trace_content_is_not_built_by_the_library(self):
        with pytest.raises(KeyError, match="no registered content-capture domain 'lm_trace_content'"):
            with capture_content(lm_trace_content=None):
                pass

    def test_one_bad_value_among_good_ones(self):
        _, get_a, _, default_a = make_domain("a")
        _, get_b, _, default_b = make_domain("b")
        _, get_c, _, default_c = make_domain("c")
        with pytest.raises(TypeError, match=r"^config must be None, a dict, or a TraceConfig, got int$"):
            with capture_content(a={"capture_prompts": True}, b=7, c=None):
                pytest.fail("the block must not run")
        assert (get_a(), get_b(), get_c()) == (default_a, default_b, default_c)
        assert get_a() is default_a

    def test_invalid_dict_among_good_ones(self):
        _, get_a, _, default_a = make_domain("a")
        make_domain("b")
        with pytest.raises(pydantic.ValidationError):
            with capture_content(a={"capture_prompts": True}, b={"max_attribute_bytes": 0}):
                pass
        assert get_a() is default_a

    def test_first_offending_keyword_wins(self):
        make_domain("a")
        with pytest.raises(TypeError):
            with capture_content(a="wrong", missing=None):
                pass
        with pytest.raises(KeyError):
            with capture_content(missing=None, a="wrong"):
                pass

    def test_component_io_domain(self):
        from vexa_core.observability import configure_component_io_capture, get_component_io_capture_config

        default = get_component_io_capture_config()
        try:
            with capture_content(component_io_capture={"capture_input": True}):
                config = get_component_io_capture_config()
                assert config.capture_input is True and config.capture_output is False
                assert config.max_attribute_bytes == 65536
            assert get_component_io_capture_config() is default
            configure_component_io_capture({"capture_input": True, "capture_output": True})
            with capture_content(component_io_capture=None):
                assert get_component_io_capture_config() is default
        finally:
            configure_component_io_capture(None)

    def test_stacks_with_domain_overrides(self):
        _, get, override, default = make_domain("a")
        a, b, c = (TraceConfig(max_attribute_bytes=n) for n in (1, 2, 3))
        with capture_content(a=a):
            with override(b):
                with capture_content(a=c):
                    assert get() is c
                assert get() is b
            assert get() is a
        assert get() is default

    def test_exception_restores_every_domain(self):
        _, get_a, _, default_a = make_domain("a")
        _, get_b, _, default_b = make_domain("b")
        error = ValueError("inside")
        with pytest.raises(ValueError) as info:
            with capture_content(a={"capture_prompts": True}, b={"capture_prompts": True}):
                raise error
        assert info.value is error
        assert get_a() is default_a and get_b() is default_b

    def test_order_of_work(self, private_registry):
        log = []
        private_registry["first"] = EventLog(log, "first").entry()
        private_registry["second"] = EventLog(log, "second").entry()
        scope = capture_content(second=1, first=2)
        assert log == []
        with scope:
            log.append("block")
        assert log == [("normalize", "second"), ("normalize", "first"), ("enter", "second"), ("enter", "first"),
                       "block", ("exit", "first"), ("exit", "second")]

    def test_failed_entry_leaves_the_entered_ones(self, private_registry):
        log = []
        private_registry["ok"] = EventLog(log, "ok").entry()
        private_registry["broken"] = EventLog(log, "broken", fail_on_enter=True).entry()
        with pytest.raises(LookupError, match="enter broken"):
            with capture_content(ok=1, broken=2):
                pytest.fail("the block must not run")
        assert log == [("normalize", "ok"), ("normalize", "broken"), ("enter", "ok"), ("exit", "ok")]

    def test_registry_lock_not_held_while_normalising(self, private_registry):
        seen = []

        def normalize(value):
            seen.append(content_capture._REGISTRY_LOCK.locked())
            return value

        private_registry["probe"] = content_capture._DomainEntry(lambda value: contextlib.nullcontext(), normalize)
        with capture_content(probe=1):
            seen.append(content_capture._REGISTRY_LOCK.locked())
        assert seen == [False, False]

    def test_snapshot_taken_on_entry(self, private_registry):
        scope = capture_content(late=None)
        make_domain("late")
        with scope:
            pass

    def test_single_use_and_decorator(self):
        _, get, _, default = make_domain("a")
        scope = capture_content(a={"capture_prompts": True})
        with scope:
            pass
        with pytest.raises(RuntimeError):
            with scope:
                pass

        @capture_content(a={"capture_prompts": True})
        def read():
            return get()

        assert read().capture_prompts is True and read().capture_prompts is True
        assert get() is default

    def test_keyword_only_signature(self):
        signature = inspect.signature(capture_content)
        [parameter] = signature.parameters.values()
        assert parameter.name == "domain_configs" and parameter.kind is inspect.Parameter.VAR_KEYWORD
        with pytest.raises(TypeError):
            capture_content({"a": None})

    def test_follows_tasks(self):
        _, get, _, default = make_domain("a")

        async def main():
            with capture_content(a={"capture_prompts": True}):
                inside = asyncio.create_task(asyncio.sleep(0, result=None))
                seen_in_child = await asyncio.create_task(read_later())
                await inside
            return seen_in_child, get()

        async def read_later():
            await asyncio.sleep(0)
            return get()

        child, after = asyncio.run(main())
        assert child.capture_prompts is True
        assert after is default


    @pytest.mark.parametrize("keep", [0, 1])
    def test_overrides_changed_while_they_are_entered(self, run_hostile, keep):
        """Entering an override checks its record against the domain's class, whose metaclass may run
        Python code that changes the list of overrides being entered: the scope enters what the same loop
        in Python enters (only the first here, whether the list is emptied or cut to its first item), and never an
        override the change released."""
        lines = run_hostile(f"keep = {keep}\n" + """
import contextlib

from vexa_core.observability import content_capture
from vexa_core.observability.content_capture import (
    ContentCaptureConfig,
    build_content_capture_accessors,
    capture_content,
)


class Meta(type(ContentCaptureConfig)):
    armed = False

    def __instancecheck__(cls, instance):
        if Meta.armed:
            for held in gc.get_objects():
                if type(held) is list and len(held) == 3 and all(
                        type(item).__name__ == "_ScopedOverride" for item in held):
                    Meta.armed = False
                    del held[keep:]
            gc.collect()
            Meta.filler = [b"\\xff" * size for size in range(8, 2048, 8)]
        return super().__instancecheck__(instance)


class Config(ContentCaptureConfig, metaclass=Meta):
    pass


class Record(Config):
    pass


getters = {name: build_content_capture_accessors(Config(), name=name)[1] for name in "abc"}


@contextlib.contextmanager
def in_python(**domain_configs):
    overrides = []
    for name, value in domain_configs.items():
        entry = content_capture._DOMAIN_REGISTRY[name]
        overrides.append(entry.override(entry.normalize(value)))
    with contextlib.ExitStack() as stack:
        for cm in overrides:
            stack.enter_context(cm)
        yield


def entered(scope):
    records = {name: Record() for name in "abc"}
    Meta.armed = True
    with scope(**records):
        inside = [getters[name]() is records[name] for name in "abc"]
    return inside, [getters[name]() is records[name] for name in "abc"]


show(outcome(lambda: entered(in_python)))
show(outcome(lambda: entered(capture_content)))
""")
        assert lines == [repr(("returned", ([True, False, False], [False, False, False])))] * 2

class TestRegistryListing:
    def test_sorted_new_list(self, private_registry):
        make_domain("zeta")
        make_domain("alpha")
        make_domain(CaptureDomain.LM_TRACE_CONTENT)
        names = get_registered_capture_domains()
        assert names == ["alpha", "component_io_capture", "lm_trace_content", "zeta"]
        names.append("x")
        assert get_registered_capture_domains() == ["alpha", "component_io_capture", "lm_trace_content", "zeta"]

    def test_concurrent_registration(self):
        barrier = threading.Barrier(8)
        errors = []

        def register(i):
            barrier.wait()
            try:
                build_content_capture_accessors(TraceConfig(), name="contended")
            except ValueError as error:
                errors.append(error)

        threads = [threading.Thread(target=register, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        assert len(errors) == 7
        assert get_registered_capture_domains().count("contended") == 1


def test_scope_variable_name():
    _, _, override, _ = make_domain(CaptureDomain.LM_TRACE_CONTENT)
    with override(None):
        names = {var.name for var in contextvars.copy_context()}
    assert "content_capture_lm_trace_content" in names


# Runs in a fresh interpreter: without a hold on the scope's class while its attributes are read, the
# copy that a decorated call makes is an instance of whatever reuses the freed class, or the process
# dies. `use` (defined before it) names the scope; prints the decorated call's view of the domain and
# the classes of the copies made, twice, with a collection between.
CLASS_RELEASED_DURING_COPY = """
import gc

from vexa_core.observability import capture_content, get_component_io_capture_config

made = {"override": lambda: get_component_io_capture_config.override({"capture_output": True}),
        "capture_content": lambda: capture_content(component_io_capture={"capture_output": True})}[use]()
name = {"override": "_normalize", "capture_content": "_domain_configs"}[use]


def read(self):
    # The copy's first read moves the scope to a sibling class, collects the one it had and fills its
    # memory with new classes.
    if state.pop("armed", False):
        self.__class__ = Other
        gc.collect()
        state["filler"] = [type("Filler", (Other,), {}) for _ in range(100)]
    return self.__dict__["_stored"]


def write(self, value):
    self.__dict__["_stored"] = value


def init(self, *args):
    state["made"].append(type(self).__name__)
    super(Mid, self).__init__(*args)


Mid = type("Mid", (type(made),), {name: property(read, write), "__init__": init})
Other = type("Other", (Mid,), {})
cls = type("".join(["Hos", "tile"]), (Mid,), {})
scope = cls.__new__(cls)
type(made).__init__(scope, *[value for key, value in vars(made).items()
                             if key in ("_normalize", "_scope", "_config", "_domain_configs")])
del cls
state = {"made": []}
decorated = scope(lambda: get_component_io_capture_config().capture_output)
del scope
state["armed"] = True
print(repr((decorated(), state["made"])))
gc.collect()
print(repr((decorated(), state["made"])))
"""


class TestClassReleasedDuringCopy:
    @pytest.mark.parametrize("use", ["override", "capture_content"])
    def test_decorated_call(self, run_python, use):
        """A decorated call copies the scope as `type(self)(self._a, ...)` does: the class read first is
        held while the attributes, which may assign __class__, are read."""
        done = run_python(f"use = {use!r}\n" + CLASS_RELEASED_DURING_COPY)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [repr((True, ["Hostile"])), repr((True, ["Hostile", "Other"]))]
