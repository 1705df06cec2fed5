// vexa_core.utils.similarity: cosine similarity of one vector against the rows of a matrix
#include "runtime/runtime.h"

using namespace vx;

void exec_utils_similarity(nb::module_ &m) {
    m.doc() = "Similarity measures between vectors.";
    m.attr("np") = import("numpy");
    m.attr("cdist") = import_from("scipy.spatial.distance", "cdist");
    nb::object globals = m.attr("__dict__");

    nb::object float_t = type_object(&PyFloat_Type), list_t = type_object(&PyList_Type);
    def(m,
        {.name = "cosine",
         .doc = "Returns the cosine similarity of `vector` and each row of `matrix`, in row order.\n"
                "\n"
                "Each score is 1 minus the cosine distance of SciPy, from -1 (opposite) to 1 (same direction).",
         .params = {arg("vector").ann(list_t[float_t]), arg("matrix").ann(list_t[list_t[float_t]])},
         .returns = list_t[float_t]},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            nb::object np = module_global(globals, "np");
            // reshape(1, -1) turns the vector into a one-row 2-D array, as cdist takes two 2-D
            // inputs with the same column count.
            nb::object row = np.attr("array")(a[0]).attr("reshape")(1, -1);
            nb::object rows = np.attr("array")(a[1]);
            // The matrix goes first, so the result has one row per matrix row and one column:
            // shape (n, 1).
            nb::object distances = module_global(globals, "cdist")(rows, row, nb::arg("metric") = "cosine");
            // NumPy broadcasts 1 minus each distance. Vector [1, 0] against [[1, 0], [0, 1]] gives
            // distances [[0], [1]] and similarities [[1], [0]].
            nb::object similarities = steal(PyNumber_Subtract(nb::int_(1).ptr(), distances.ptr()));
            // flatten turns the (n, 1) array into n scores, and tolist returns them as Python
            // floats.
            return similarities.attr("flatten")().attr("tolist")();
        });
}
