// vexa_core._testing_flaky and friends: module-loading probes, compiled only for the test suite
#include "runtime/runtime.h"

using namespace vx;

/// Records each run of its body on `sys`, and fails while `sys._vexa_flaky_fail` is true.
void exec__testing_flaky(nb::module_ &m) {
    nb::module_ sys = import("sys");
    nb::object runs = nb::getattr(sys, "_vexa_flaky_runs", nb::int_(0));
    sys.attr("_vexa_flaky_runs") = runs + nb::int_(1);
    sys.attr("_vexa_flaky_in_sys_modules") =
        nb::bool_(contains(sys.attr("modules"), nb::str("vexa_core._testing_flaky")));
    if (nb::bool_(nb::getattr(sys, "_vexa_flaky_fail", nb::bool_(false))))
        raise(PyExc_RuntimeError, "flaky body failed");
    m.attr("VALUE") = nb::int_(42);
}

/// Calls `sys._vexa_hook(name)` in the middle of its body, so a test can run another body meanwhile.
void exec__testing_hooked(nb::module_ &m) {
    import("sys").attr("_vexa_hook")(m.attr("__name__"));
    def(m, {.name = "probe"}, [](Args &) -> nb::object { return nb::none(); });
    ClassBuilder cls("Probe", nb::make_tuple());
    m.attr("Probe") = cls.build();
}

void exec__testing_pkg(nb::module_ &m) { m.doc() = "A probe package."; }

void exec__testing_pkg_child(nb::module_ &m) { m.attr("PARENT") = import("vexa_core._testing_pkg"); }

/// Warns while its body runs, as a deprecated alias module does.
void exec__testing_warns(nb::module_ &m) {
    warn(PyExc_DeprecationWarning, "vexa_core._testing_warns is deprecated", 1);
    m.attr("VALUE") = nb::int_(1);
}
