from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np

# Numbers only: a text reaches NumPy as a text array, which the distance refuses. (A `float` takes an `int`.)
_Number: TypeAlias = float | np.number[Any] | np.bool_
_Array: TypeAlias = np.ndarray[Any, np.dtype[np.number[Any] | np.bool_]]
_Vector: TypeAlias = _Array | Sequence[_Number]
_Matrix: TypeAlias = _Array | Sequence[_Vector]

# Both are taken as NumPy arrays: the vector's elements in flattened order (so it may be given as rows too;
# one union of items rather than two sequence types lets a checker infer a mixed list), the matrix as n rows of
# as many.
def cosine(vector: _Array | Sequence[_Number | _Vector], matrix: _Matrix) -> list[float]: ...
