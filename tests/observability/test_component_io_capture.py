import asyncio
import inspect

import pydantic
import pytest

from vexa_core.observability import component_io_capture, content_capture
from vexa_core.observability.component_io_capture import (
    ComponentIOCaptureConfig,
    configure_component_io_capture,
    get_component_io_capture_config,
    override_component_io_capture,
)
from vexa_core.observability.content_capture import CaptureDomain, ContentCaptureConfig


@pytest.fixture(autouse=True)
def restore_default():
    default = get_component_io_capture_config()
    yield
    configure_component_io_capture(None)
    assert get_component_io_capture_config() is default


class TestConfig:
    def test_defaults(self):
        config = ComponentIOCaptureConfig()
        assert (config.max_attribute_bytes, config.capture_input, config.capture_output) == (65536, False, False)
        assert list(ComponentIOCaptureConfig.model_fields) == ["max_attribute_bytes", "capture_input", "capture_output"]
        assert issubclass(ComponentIOCaptureConfig, ContentCaptureConfig)
        assert ComponentIOCaptureConfig.__module__ == "vexa_core.observability.component_io_capture"
        assert ComponentIOCaptureConfig.__doc__.startswith(
            "Configuration for capturing Component.run() input/output on trace spans.")

    @pytest.mark.parametrize(
        "kwargs",
        [{"capture_input": True}, {"capture_input": []}, {"capture_input": ["a", "b"]}, {"capture_output": True},
         {"max_attribute_bytes": 1}],
    )
    def test_accepted(self, kwargs):
        config = ComponentIOCaptureConfig(**kwargs)
        for key, value in kwargs.items():
            assert getattr(config, key) == value

    @pytest.mark.parametrize(
        "kwargs",
        [{"capture_input": "query"}, {"capture_input": ("a",)}, {"capture_input": 1}, {"capture_input": ["a", 1]},
         {"capture_output": 1}, {"capture_output": "true"}, {"capture_output": None}, {"max_attribute_bytes": 0},
         {"extra": True}],
    )
    def test_rejected(self, kwargs):
        with pytest.raises(pydantic.ValidationError):
            ComponentIOCaptureConfig(**kwargs)

    def test_frozen(self):
        config = ComponentIOCaptureConfig()
        with pytest.raises(pydantic.ValidationError):
            config.capture_output = True


class TestAccessors:
    def test_default_instance(self):
        default = get_component_io_capture_config()
        assert type(default) is ComponentIOCaptureConfig
        assert default == ComponentIOCaptureConfig()
        configure_component_io_capture({"capture_output": True})
        configure_component_io_capture(None)
        assert get_component_io_capture_config() is default

    def test_configure_with_dict(self):
        configure_component_io_capture({"capture_input": ["query"], "capture_output": True})
        config = get_component_io_capture_config()
        assert config.capture_input == ["query"] and config.capture_output is True
        assert config.max_attribute_bytes == 65536

    @pytest.mark.parametrize(
        "value", [{"capture_input": "query"}, {"capture_output": 1}, {"not_a_field": True}])
    def test_rejected_dict_keeps_previous(self, value):
        configure_component_io_capture({"capture_output": True})
        previous = get_component_io_capture_config()
        with pytest.raises(pydantic.ValidationError):
            configure_component_io_capture(value)
        assert get_component_io_capture_config() is previous

    def test_wrong_type(self):
        previous = get_component_io_capture_config()
        with pytest.raises(TypeError) as info:
            configure_component_io_capture(42)
        assert str(info.value) == "config must be None, a dict, or a ComponentIOCaptureConfig, got int"
        with pytest.raises(TypeError, match="got str$"):
            configure_component_io_capture("on")
        assert get_component_io_capture_config() is previous

    def test_override(self):
        process_wide = get_component_io_capture_config()

        async def main():
            go = asyncio.Event()

            async def early():
                await go.wait()
                return get_component_io_capture_config()

            task = asyncio.create_task(early())
            await asyncio.sleep(0)
            with override_component_io_capture({"capture_output": True}):
                scoped = get_component_io_capture_config()
                go.set()
                seen_early = await task
            return scoped, seen_early

        scoped, seen_early = asyncio.run(main())
        assert scoped.capture_output is True
        assert seen_early is process_wide
        assert get_component_io_capture_config() is process_wide

    def test_names(self):
        for fn, name in [(configure_component_io_capture, "configure_component_io_capture"),
                         (get_component_io_capture_config, "get_component_io_capture_config"),
                         (override_component_io_capture, "override_component_io_capture")]:
            assert fn.__name__ == name
            assert getattr(component_io_capture, name) is fn
            assert "<CaptureDomain.COMPONENT_IO: 'component_io_capture'>" in fn.__doc__
        assert get_component_io_capture_config.override is override_component_io_capture
        assert inspect.signature(configure_component_io_capture).parameters["config"].default is None


class TestModule:
    def test_registered_under_the_member(self):
        keys = [key for key in content_capture._DOMAIN_REGISTRY if key == "component_io_capture"]
        assert len(keys) == 1 and keys[0] is CaptureDomain.COMPONENT_IO
        entry = content_capture._DOMAIN_REGISTRY["component_io_capture"]
        assert entry.override is override_component_io_capture

    def test_surface(self):
        assert component_io_capture.__doc__ == "Opt-in config for Component.run() input/output span capture."
        assert not hasattr(component_io_capture, "__all__")
        assert component_io_capture.build_content_capture_accessors is content_capture.build_content_capture_accessors
        assert component_io_capture.CaptureDomain is CaptureDomain
