import textwrap

import vexa_core.observability as observability
from vexa_core.observability import component_io_capture, content_capture, tracing

ALL = ["DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ComponentIOCaptureConfig", "ContentCaptureConfig",
       "SpanAttribute", "build_content_capture_accessors", "capture_content", "configure_component_io_capture",
       "get_component_io_capture_config", "get_registered_capture_domains", "get_tracer",
       "override_component_io_capture"]


class TestSurface:
    def test_all(self):
        assert observability.__all__ == ALL
        assert observability.__doc__ == "Content-capture config primitives for VEXA Core."

    def test_star_import(self):
        namespace = {}
        exec("from vexa_core.observability import *", namespace)
        del namespace["__builtins__"]
        assert sorted(namespace) == sorted(ALL)

    def test_same_objects_as_the_modules(self):
        sources = {
            "ComponentIOCaptureConfig": component_io_capture,
            "configure_component_io_capture": component_io_capture,
            "get_component_io_capture_config": component_io_capture,
            "override_component_io_capture": component_io_capture,
            "DEFAULT_MAX_ATTRIBUTE_BYTES": content_capture,
            "CaptureDomain": content_capture,
            "ContentCaptureConfig": content_capture,
            "build_content_capture_accessors": content_capture,
            "capture_content": content_capture,
            "get_registered_capture_domains": content_capture,
            "SpanAttribute": tracing,
            "get_tracer": tracing,
        }
        assert sorted(sources) == sorted(ALL)
        for name, module in sources.items():
            assert getattr(observability, name) is getattr(module, name), name


class TestFirstImport:
    def test_registers_the_component_io_domain_once(self, run_python):
        result = run_python(textwrap.dedent("""
            import sys
            import vexa_core.observability as o
            assert "vexa_core.observability.content_capture" in sys.modules
            assert o.tracing._tracer is None
            print(o.get_registered_capture_domains())
            import vexa_core.observability.component_io_capture
            print(o.get_registered_capture_domains())
        """))
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert out.split("\n")[:2] == ["[<CaptureDomain.COMPONENT_IO: 'component_io_capture'>]"] * 2

    def test_listing_equals_the_plain_name(self, run_python):
        result = run_python(textwrap.dedent("""
            from vexa_core.observability import get_registered_capture_domains
            print(get_registered_capture_domains() == ["component_io_capture"])
        """))
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert out.strip() == "True"

    def test_importing_the_domain_module_first(self, run_python):
        result = run_python(textwrap.dedent("""
            from vexa_core.observability.component_io_capture import get_component_io_capture_config
            import vexa_core.observability as o
            print(o.get_component_io_capture_config is get_component_io_capture_config,
                  len(o.get_registered_capture_domains()))
        """))
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert out.strip() == "True 1"
