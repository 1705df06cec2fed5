import asyncio
import inspect
import json

import pytest

from vexa_core.constants import EventLevel
from vexa_core.event import EventEmitter, Messenger
from vexa_core.event.handler.event_handler import BaseEventHandler
from vexa_core.schema import Component

MISSING = "The following keys are missing in the variables: "
NOT_TEMPLATE = "State variables can only be provided if `is_template` is set to True."
NO_EMITTER = "The input kwargs must include an `event_emitter` key with an EventEmitter instance."


class Recorder(BaseEventHandler):
    def __init__(self, name=None):
        super().__init__(name)
        self.events = []

    async def emit(self, event):
        self.events.append(event)


def send(messenger, level=EventLevel.INFO, **kwargs):
    handler = Recorder()
    asyncio.run(messenger.send_message(EventEmitter([handler], level), **kwargs))
    return [event.value for event in handler.events]


class TestDeclaration:
    def test_component_with_one_main_method(self):
        assert issubclass(Messenger, Component) and "__main_method__" not in vars(Messenger)
        assert Messenger.get_main() is Messenger.send_message
        assert inspect.iscoroutinefunction(Messenger.send_message) and inspect.iscoroutinefunction(Messenger._run)

    def test_constructor(self):
        messenger = Messenger("Hi {name}")
        assert (messenger.message, messenger.is_template, messenger.variable_keys) == ("Hi {name}", True, ["name"])
        plain = Messenger(None, False)
        assert plain.message is None and plain.variable_keys == []

    @pytest.mark.parametrize("template", [None, b"{x}"])
    def test_template_must_be_text(self, template):
        with pytest.raises(TypeError):
            Messenger(template)


class TestPlaceholderKeys:
    @pytest.mark.parametrize("template, keys", [
        ("no placeholders", []), ("{a} and {b}", ["a", "b"]), ("{a} {b} {a}", ["a", "b", "a"]),
        ("{{word}}", []), ("{}", [""]), ("{0}", ["0"]), ("{x!r}", ["x!r"]), ("{x:>5}", ["x:>5"]),
        ("{ spaced key }", [" spaced key "]), ("{{{x}}}", []), ("{a\nb}", []), ("{a.b[0]}", ["a.b[0]"]),
    ])
    def test_keys(self, template, keys):
        assert Messenger._get_placeholder_keys(template) == keys
        assert Messenger(template).variable_keys == keys


class TestSend:
    @pytest.mark.parametrize("template, variables, sent", [
        ("Done {{x}}", None, "Done {x}"),
        ("Done", {"ignored": 1}, "Done"),
        ("{who} found {count} results", {"who": "search", "count": 3, "extra": object()}, "search found 3 results"),
        ("{a}-{a}", {"a": "x"}, "x-x"),
    ])
    def test_template_filled(self, template, variables, sent):
        assert send(Messenger(template), state_variables=variables) == [sent]

    def test_missing_keys_listed(self):
        with pytest.raises(ValueError) as info:
            send(Messenger("{a} {b} {c}"), state_variables={"b": 1})
        text = str(info.value)
        assert text.startswith(MISSING) and eval(text[len(MISSING):]) == {"a", "c"}

    @pytest.mark.parametrize("template, variables, error", [
        ("{}", {"": 1}, IndexError), ("{0}", {"0": 1}, IndexError), ("{x!r}", {"x!r": 1}, KeyError),
        ("{x:>5}", {"x:>5": 1}, KeyError), ("{{{x}}}", {"x": 1}, KeyError), ("{x}", None, ValueError),
    ])
    def test_nothing_emitted_on_error(self, template, variables, error):
        handler = Recorder()
        with pytest.raises(error):
            asyncio.run(Messenger(template).send_message(EventEmitter([handler]), variables))
        assert handler.events == []

    def test_plain_message_is_not_formatted(self):
        assert send(Messenger("{x} {{y}}", is_template=False), state_variables={}) == ["{x} {{y}}"]
        with pytest.raises(ValueError) as info:
            send(Messenger("plain", is_template=False), state_variables={"x": 1})
        assert str(info.value) == NOT_TEMPLATE

    def test_event_defaults(self):
        handler = Recorder()
        asyncio.run(Messenger("m").send_message(EventEmitter([handler])))
        [event] = handler.events
        assert (event.value, event.level, event.type, event.metadata) == ("m", EventLevel.INFO, "response", {})

    def test_emit_kwargs(self):
        skipped, reached = Recorder("skipped"), Recorder("reached")
        emitter = EventEmitter([skipped, reached])
        asyncio.run(Messenger("m").send_message(emitter, emit_kwargs={"disabled_handlers": ["skipped"]}))
        assert skipped.events == [] and len(reached.events) == 1
        with pytest.raises(TypeError):
            asyncio.run(Messenger("m").send_message(emitter, emit_kwargs={"unknown": 1}))
        with pytest.raises(TypeError, match=r"EventEmitter\.emit\(\) argument after \*\* must be a mapping, not list"):
            asyncio.run(Messenger("m").send_message(emitter, emit_kwargs=[("disabled_handlers", [])]))

    def test_dropped_below_emitter_level(self):
        assert send(Messenger("m"), level=EventLevel.WARN) == []

    def test_attributes_read_at_each_send(self):
        messenger = Messenger("{a}")
        messenger.message = "now {a}!"
        assert send(messenger, state_variables={"a": 1}) == ["now 1!"]
        messenger.is_template = False
        assert send(messenger) == ["now {a}!"]


class TestLegacyRun:
    def test_sends(self):
        handler = Recorder()
        asyncio.run(Messenger("{a}")._run(event_emitter=EventEmitter([handler]), state_variables={"a": 1}, other=2))
        assert [event.value for event in handler.events] == ["1"]

    @pytest.mark.parametrize("kwargs", [{}, {"event_emitter": "not an emitter"}])
    def test_needs_an_emitter(self, kwargs):
        with pytest.raises(KeyError) as info:
            asyncio.run(Messenger("m")._run(**kwargs))
        assert info.value.args == (NO_EMITTER,)


# Runs in a fresh interpreter, where a read of freed memory kills the process rather than the test run:
# the emitter's __class__, read by the run's isinstance test, takes the emitter out of the run's keywords,
# which held it alone.
EMITTER_LEAVING_THE_KEYWORDS = """
import asyncio
import gc

from vexa_core.event import EventEmitter, Messenger


class Leaving:
    sent = []

    @property
    def __class__(self):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, dict) and referrer.get("event_emitter") is self:
                referrer.clear()
        return EventEmitter

    async def emit(self, event, **kwargs):
        Leaving.sent.append(event.value)


for _ in range(2):
    asyncio.run(Messenger("hello")._run(event_emitter=Leaving()))
    gc.collect()
print(Leaving.sent)
"""


class TestEmitterHeld:
    def test_emitter_taken_out_of_the_keywords_while_it_is_checked(self, run_python):
        """The run holds the emitter it found, as a local would: the message reaches it though nothing
        else holds it any more."""
        done = run_python(EMITTER_LEAVING_THE_KEYWORDS)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [repr(["hello", "hello"])]


class TestRunAsComponent:
    def test_three_texts_per_run(self):
        async def run():
            emitter = EventEmitter.with_stream_handler()
            assert await Messenger("Step {n} done").run(event_emitter=emitter, state_variables={"n": 1}) is None
            assert await Messenger("plain", is_template=False).run(event_emitter=emitter) is None
            await emitter.close()
            return [json.loads(text)["value"] async for text in emitter.stream()]

        assert asyncio.run(run()) == ["[Start 'Messenger']", "Step 1 done", "[Finished 'Messenger']",
                                      "[Start 'Messenger']", "plain", "[Finished 'Messenger']"]

    def test_failed_send_leaves_only_start_marker(self):
        async def run():
            emitter = EventEmitter.with_stream_handler()
            with pytest.raises(ValueError, match="missing"):
                await Messenger("{x}").run(event_emitter=emitter)
            await emitter.close()
            return [json.loads(text)["value"] async for text in emitter.stream()]

        assert asyncio.run(run()) == ["[Start 'Messenger']"]

    def test_unexpected_keyword_rejected(self):
        with pytest.raises(TypeError):
            asyncio.run(Messenger("m").run(event_emitter=EventEmitter([Recorder()]), other=1))

    def test_emitter_above_info_drops_every_event(self):
        async def run():
            emitter = EventEmitter.with_stream_handler(EventLevel.WARN)
            await Messenger("m").run(event_emitter=emitter)
            await emitter.close()
            return [text async for text in emitter.stream()]

        assert asyncio.run(run()) == []

    def test_print_handler_runs_markers_and_message_on_one_line(self, capture):
        emitter = EventEmitter.with_print_handler()
        out = capture(emitter.handlers[0])
        asyncio.run(Messenger("[note] {n}").run(event_emitter=emitter, state_variables={"n": 1}))
        assert out.getvalue() == "[Start 'Messenger'][note] 1[Finished 'Messenger']"
