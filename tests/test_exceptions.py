import pickle
import typing
import uuid

import pytest

from vexa_core import exceptions
from vexa_core.exceptions import BaseError, DebugInfo


def unique_code(library="TST"):
    return f"VEXA-{library}-{uuid.uuid4().hex.upper()}"


def make_error(name="Err", module=__name__, qualname=None, bases=(BaseError,), **namespace):
    namespace.setdefault("__module__", module)
    namespace.setdefault("__qualname__", qualname or name)
    kwds = {"abstract": namespace.pop("abstract")} if "abstract" in namespace else {}
    return type(name, bases, namespace, **kwds)


class Auth(BaseError):
    code = unique_code()
    default_message = "Authentication failed."


class TestConstruction:
    def test_default_message(self):
        error = Auth()
        assert error.message == str(error) == "Authentication failed."
        assert error.args == ("Authentication failed.",)
        assert error.debug_info == {"class_name": "Auth"}
        assert Auth.code not in str(error)

    @pytest.mark.parametrize("message, expected", [("", "Authentication failed."), ("Token expired.", "Token expired.")])
    def test_given_message(self, message, expected):
        assert Auth(message).message == expected

    def test_debug_info(self):
        info = {"class_name": "Auth", "error_type": "KeyError"}
        assert Auth(debug_info=info).debug_info is info
        assert Auth(debug_info={}).debug_info == {"class_name": "Auth"}
        with pytest.raises(TypeError):
            Auth("m", {"class_name": "x"})

    def test_base_with_message(self):
        error = BaseError("plain")
        assert str(error) == "plain" and error.debug_info == {"class_name": "BaseError"}
        with pytest.raises(BaseError, match="plain"):
            raise error

    @pytest.mark.parametrize("args", [(), (None,), ("",)])
    def test_no_message_anywhere(self, args):
        with pytest.raises(TypeError) as info:
            BaseError(*args)
        assert str(info.value) == "'BaseError' has no message. Please either pass `message` or define `default_message`."

    def test_abstract_without_default(self):
        class Family(BaseError, abstract=True):
            pass

        with pytest.raises(TypeError, match="^'Family' has no message"):
            Family("")
        assert str(Family("given")) == "given"

    def test_builtin_mixin(self):
        class Missing(BaseError, KeyError):
            code = unique_code()
            default_message = "Missing key."

        error = Missing()
        assert isinstance(error, KeyError) and str(error) == "Missing key." and error.args == ("Missing key.",)

    def test_pickle(self):
        error = pickle.loads(pickle.dumps(Auth("again")))
        assert type(error) is Auth and error.message == "again"


class TestSubclassRules:
    @pytest.mark.parametrize(
        "code",
        ["VEXA-X-AUTH", "VEXA-ABCDEF-AUTH", "VEXA-inf-AUTH", "VEXA-INF-auth", "VEXA-INF-", "VEXO-INF-AUTH",
         " VEXA-INF-AUTH", "VEXA-INF-AUTH ", "VEXA-INF-AUTH\n", "VEXA-INF-AU-TH", "", None],
    )
    def test_bad_codes(self, code):
        with pytest.raises(TypeError) as info:
            make_error(code=code, default_message="m")
        assert str(info.value) == "Err needs code like VEXA-INF-AUTH"

    @pytest.mark.parametrize("code", ["VEXA-ABCDE-{}", "VEXA-AB-1_{}", "VEXA-INF-_{}"])
    def test_good_codes(self, code):
        cls = make_error(code=code.format(uuid.uuid4().hex.upper()), default_message="m")
        assert exceptions._REGISTRY[cls.code] is cls

    def test_number_code(self):
        with pytest.raises(TypeError, match="expected string"):
            make_error(code=5, default_message="m")

    def test_default_message_checked_first(self):
        with pytest.raises(TypeError) as info:
            make_error()
        assert str(info.value) == "Err must define default_message"
        with pytest.raises(TypeError, match="^Err must define default_message$"):
            make_error(code=unique_code(), default_message="")

    def test_attributes_must_be_own(self):
        with pytest.raises(TypeError, match="^Err needs code like"):
            make_error(bases=(Auth,), default_message="Other.")
        with pytest.raises(TypeError, match="^Err must define default_message$"):
            make_error(bases=(Auth,), code=unique_code())

    def test_abstract_is_not_registered_nor_inherited(self):
        before = dict(exceptions._REGISTRY)
        family = make_error("Family", abstract=True)
        assert exceptions._REGISTRY == before
        with pytest.raises(TypeError, match="must define default_message"):
            make_error(bases=(family,))
        concrete = make_error(bases=(family,), code=unique_code(), default_message="m")
        assert exceptions._REGISTRY[concrete.code] is concrete

    def test_duplicate_code(self):
        code = unique_code()
        first = make_error("First", module="lib.one", code=code, default_message="m")
        with pytest.raises(TypeError) as info:
            make_error("Second", module="lib.two", code=code, default_message="m")
        assert str(info.value) == f"{code} already used by First"
        with pytest.raises(TypeError, match="already used by First$"):
            make_error("First", module="lib.two", code=code, default_message="m")
        assert exceptions._REGISTRY[code] is first

    def test_redefinition_replaces(self):
        code = unique_code()
        first = make_error("Again", module="lib.again", code=code, default_message="m")
        second = make_error("Again", module="lib.again", code=code, default_message="m")
        assert second is not first and exceptions._REGISTRY[code] is second

    def test_keywords_reach_the_next_hook(self):
        seen = {}

        class Mixin(Exception):
            def __init_subclass__(cls, **kwargs):
                seen[cls.__name__] = kwargs

        class Keyed(BaseError, Mixin, abstract=True):
            pass

        class Leaf(Keyed, flavour="x"):
            code = unique_code()
            default_message = "m"

        assert seen == {"Keyed": {}, "Leaf": {"flavour": "x"}}
        with pytest.raises(TypeError, match="takes no keyword arguments"):
            type("Unknown", (BaseError,), {"code": unique_code(), "default_message": "m"}, unknown=1)


class TestDebugInfo:
    def test_shape(self):
        assert typing.is_typeddict(DebugInfo)
        assert DebugInfo.__required_keys__ == {"class_name"}
        assert DebugInfo.__optional_keys__ == {"error_type", "original_message", "traceback"}
        assert list(DebugInfo.__annotations__) == ["class_name", "error_type", "original_message", "traceback"]
        assert DebugInfo.__module__ == "vexa_core.exceptions"

    def test_module_surface(self):
        assert exceptions.__doc__
        assert exceptions._CODE_PATTERN.pattern == "^VEXA-[A-Z]{2,5}-[A-Z0-9_]+$"
        assert BaseError.__bases__ == (Exception,)
        assert BaseError.code is None and BaseError.default_message is None
        assert not hasattr(exceptions, "__all__")

    def test_registry_annotation(self):
        assert typing.get_type_hints(exceptions) == {"_REGISTRY": dict[str, type[BaseError]]}


# Run with the hostile key's helpers: an error whose class name is read, for the missing-message text,
# through a metaclass dict holding a key that moves the error to another class and collects the old one.
CLASS_ASSIGNED_WHILE_NAMED = """
from vexa_core.exceptions import BaseError


class Plain(BaseError):
    code = "VEXA-TST-PLAIN"
    default_message = "plain"


def hostile():
    key = swapping_key("__name__", lambda: setattr(error, "__class__", Plain))
    meta = type(BaseError)
    cls = type(meta)("Meta", (meta,), {key: None})("".join(["Hos", "tile"]), (BaseError,), {}, abstract=True)
    error = cls.__new__(cls)
    del cls
    key.arm()
    BaseError.__init__(error)


for run in [hostile, gc.collect, hostile]:
    result = outcome(run)
    if run is not gc.collect:
        show(result)
"""


def test_class_held_while_its_name_is_read(run_hostile):
    """The class is read through `type(self).__name__` as Python holds it, though the look-up assigns the
    error's __class__ and collects the old class."""
    message = "'Hostile' has no message. Please either pass `message` or define `default_message`."
    assert run_hostile(CLASS_ASSIGNED_WHILE_NAMED) == [repr(("raised", "TypeError", message))] * 2

