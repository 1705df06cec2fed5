import importlib
import inspect
import mmap
import sys

import pytest
from conftest import outcome

from vexa_core.utils.binary_handler_factory import (
    BinaryHandlingStrategy, base64_handler, binary_handler_factory, hex_handler, show_size_handler, skip_handler)

# The package binds the factory function over the submodule of the same name.
module = importlib.import_module("vexa_core.utils.binary_handler_factory")


class TestFactory:
    @pytest.mark.parametrize("strategy, handler", [
        (BinaryHandlingStrategy.SKIP, skip_handler),
        ("skip", skip_handler),
        (BinaryHandlingStrategy.BASE64, base64_handler),
        ("hex", hex_handler),
        (BinaryHandlingStrategy.HEX, hex_handler),
        ("show_size", show_size_handler),
    ])
    def test_returns_the_handler_itself(self, strategy, handler):
        assert binary_handler_factory(strategy) is handler

    @pytest.mark.parametrize("value", ["HEX", "SKIP", "SHOW_SIZE", "", None, b"hex", 1])
    def test_rejects(self, value):
        with pytest.raises(ValueError) as info:
            binary_handler_factory(value)
        assert "BinaryHandlingStrategy" in str(info.value)

    def test_rebound_handler_is_returned(self, monkeypatch):
        replacement = lambda v: "x"  # noqa: E731
        monkeypatch.setattr(module, "hex_handler", replacement)
        assert binary_handler_factory("hex") is replacement

    def test_enumeration(self):
        assert list(BinaryHandlingStrategy) == [BinaryHandlingStrategy.SKIP, BinaryHandlingStrategy.BASE64,
                                                BinaryHandlingStrategy.HEX, BinaryHandlingStrategy.SHOW_SIZE]
        assert BinaryHandlingStrategy.SHOW_SIZE == "show_size" and str(BinaryHandlingStrategy.HEX) == "hex"
        assert BinaryHandlingStrategy.__module__ == "vexa_core.utils.binary_handler_factory"
        assert str(inspect.signature(hex_handler)) == "(v: bytes) -> str"
        assert str(inspect.signature(skip_handler)) == "(v: bytes) -> None"


class TestHandlers:
    @pytest.mark.parametrize("value, skip, b64, hexed, size", [
        (b"", None, "", "", "<Binary Data> (Size: 0 bytes)"),
        (b"\x00\xff\x10", None, "AP8Q", "00ff10", "<Binary Data> (Size: 3 bytes)"),
        (b"a", None, "YQ==", "61", "<Binary Data> (Size: 1 bytes)"),
        (b"ab", None, "YWI=", "6162", "<Binary Data> (Size: 2 bytes)"),
        (bytearray(b"\xfb\xff"), None, "+/8=", "fbff", "<Binary Data> (Size: 2 bytes)"),
        (memoryview(b"ok"), None, "b2s=", "6f6b", "<Binary Data> (Size: 2 bytes)"),
    ])
    def test_render(self, value, skip, b64, hexed, size):
        assert skip_handler(value) is skip
        assert base64_handler(value) == b64
        assert hex_handler(v=value) == hexed
        assert show_size_handler(value) == size

    @pytest.mark.parametrize("count, text", [(999, "999"), (1000, "1,000"), (1234567, "1,234,567")])
    def test_size_groups(self, count, text):
        assert show_size_handler(bytes(count)) == f"<Binary Data> (Size: {text} bytes)"

    def test_large_value(self):
        value = bytes(range(256)) * 4096
        assert base64_handler(value) == __import__("base64").b64encode(value).decode()
        assert hex_handler(value) == value.hex()

    def test_errors(self):
        with pytest.raises(TypeError):
            base64_handler("text")
        with pytest.raises(AttributeError):
            hex_handler(3)
        with pytest.raises(TypeError):
            show_size_handler(3)
        assert show_size_handler("abc") == "<Binary Data> (Size: 3 bytes)"
        assert skip_handler(object()) is None


def size_notice(value):
    """The handler's meaning in Python: the length written with the separator ","."""
    return f"<Binary Data> (Size: {len(value):,} bytes)"


class TestSizesPast32Bits:
    # Sizes on both sides of 2**31 and 2**32, in values that hold no memory of that size.
    @pytest.mark.parametrize("count", [
        2**31 - 1, 2**31, 2**31 + 1, 2**32 - 1, 2**32, 2**32 + 7, 3 * 2**32 + 5, sys.maxsize, sys.maxsize + 1])
    def test_range(self, count):
        value = range(count)
        assert outcome(lambda: show_size_handler(value)) == outcome(lambda: size_notice(value))

    @pytest.mark.parametrize("size", [2**31 - 1, 2**31, 3 * 2**30, 2**32, 2**32 + 7])
    def test_sparse_memory_map(self, tmp_path, size):
        path = tmp_path / "sparse"
        with open(path, "wb") as file:
            file.truncate(size)
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            assert show_size_handler(mapped) == size_notice(mapped)
