from numpy.typing import ArrayLike

# Both are taken as NumPy arrays: the vector's elements in flattened order, the matrix as n rows of as many.
def cosine(vector: ArrayLike, matrix: ArrayLike) -> list[float]: ...
