import copy
import gc
import pickle
import sys
import typing

import pydantic
import pytest

from vexa_core import _testing as t


class TestRecord:
    def test_identity(self):
        assert issubclass(t.Record, pydantic.BaseModel)
        assert t.Record.__module__ == "vexa_core._testing" and t.Record.__qualname__ == "Record"
        assert t.Record.__doc__ == "A record for the tests."
        assert list(t.Record.model_fields) == ["name", "size"]
        assert t.Record.describe.__qualname__ == "Record.describe"

    def test_validators_serializers_computed_fields(self):
        r = t.Record(name="abc", size=3)
        assert r.name == "ABC" and r.double == 6
        assert r.model_dump() == {"name": "ABC", "size": "size=3", "double": 6}
        assert r.model_dump_json() == '{"name":"ABC","size":"size=3","double":6}'
        with pytest.raises(pydantic.ValidationError):
            t.Record(size=1)
        with pytest.raises(pydantic.ValidationError, match="size must not be negative"):
            t.Record(name="x", size=-1)

    def test_configuration_names_native_functions_only_when_needed(self):
        assert t.Record.model_config["ignored_types"] == (type(t.signature_probe),)
        assert "ignored_types" not in t.PlainRecord.model_config

    def test_model_config_is_copied_not_kept(self):
        config = pydantic.ConfigDict(frozen=True)
        model = t.make_model(config)
        assert model.model_config["frozen"] is True
        assert model.model_config["ignored_types"] == (type(t.signature_probe),)
        del model
        gc.collect()
        # pydantic may cache the first configuration it sees; further classes must add nothing.
        before = sys.getrefcount(config)
        for _ in range(3):
            t.make_model(config)
        gc.collect()
        assert sys.getrefcount(config) == before

    def test_pickle_copy_and_schema(self):
        r = t.Record(name="x", size=2)
        assert pickle.loads(pickle.dumps(r)) == r
        assert copy.deepcopy(r) == r and r.model_copy(update={"size": 5}).size == 5
        schema = t.Record.model_json_schema()
        assert schema["title"] == "Record" and schema["required"] == ["name"]
        assert schema["description"] == "A record for the tests."

    def test_python_subclass_reaches_native_methods(self):
        class Sub(t.Record):
            extra: int = 0

            def describe(self):
                return "sub " + super().describe()

        s = Sub(name="x", extra=1)
        assert s.describe() == "sub Record X" and s.name == "X"
        assert pickle.loads(pickle.dumps(t.Record(name="y"))).describe() == "Record Y"


class TestOtherKinds:
    def test_generic(self):
        assert t.Box.__orig_bases__[0].__origin__ is typing.Generic
        assert t.Box.__parameters__[0].__name__ == "T"
        assert t.Box[int](5).item == 5 and typing.get_args(t.Box[int]) == (int,)

    def test_exception_class(self):
        assert issubclass(t.ProbeError, ValueError)
        assert t.ProbeError.__module__ == "vexa_core._testing" and t.ProbeError.__doc__ == "An error for the tests."
        err = pickle.loads(pickle.dumps(t.ProbeError("bad", 1)))
        assert type(err) is t.ProbeError and err.args == ("bad", 1)

        class Sub(t.ProbeError):
            pass

        with pytest.raises(t.ProbeError):
            raise Sub("x")


class TestSuperCalls:
    @pytest.mark.parametrize("method, expected", [("one", (0,)), ("nine", tuple(range(9)))])
    def test_arguments_reach_the_base_method(self, method, expected):
        class Base:
            def target(self, *args):
                return args

        assert getattr(t.make_super_probe(Base)(), method)() == expected
