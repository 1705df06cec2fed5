import math

import numpy as np
import pytest

from vexa_core.utils.similarity import cosine


class TestCosine:
    @pytest.mark.parametrize("vector, matrix, expected", [
        ([1, 0], [[1, 0], [0, 1], [-1, 0]], [1.0, 0.0, -1.0]),
        ([1, 0], [[2, 0]], [1.0]),
        ([[1, 0]], [[1, 0], [0, 1]], [1.0, 0.0]),
        ([[1], [0]], [[1, 0], [0, 1]], [1.0, 0.0]),
        ((3.0, 4.0), np.array([[3.0, 4.0], [4.0, -3.0]]), [1.0, 0.0]),
    ])
    def test_scores(self, vector, matrix, expected):
        result = cosine(vector, matrix)
        assert type(result) is list and all(type(x) is float for x in result)
        assert result == pytest.approx(expected, abs=1e-12)

    def test_zero_vector_is_not_special(self):
        with np.errstate(all="ignore"):
            assert math.isnan(cosine([0, 0], [[1, 0]])[0])

    @pytest.mark.parametrize("matrix", [[1, 0], [], [[1, 0, 0]], [[1, 0], [1]]])
    def test_bad_shapes(self, matrix):
        with pytest.raises(ValueError):
            cosine([1, 0], matrix)

    def test_inputs_untouched(self):
        vector, matrix = [1.0, 2.0], [[2.0, 4.0]]
        assert cosine(vector=vector, matrix=matrix) == pytest.approx([1.0])
        assert vector == [1.0, 2.0] and matrix == [[2.0, 4.0]]

