// vexa_core.observability.component_io_capture: the capture domain of component run inputs and outputs
#include "runtime/runtime.h"

using namespace vx;

// Defines the component input/output capture domain. ComponentIOCaptureConfig subclasses
// ContentCaptureConfig with two switches, both off by default. An instance built with every field
// at its default is handed to build_content_capture_accessors under the COMPONENT_IO name, which
// registers the domain. The resulting configure, get and override functions are bound on the
// module. Importing the module is therefore what makes the domain known to capture_content.
void exec_observability_component_io_capture(nb::module_ &m) {
    m.doc() = "Opt-in config for Component.run() input/output span capture.";
    from_import(m, "vexa_core.observability.content_capture",
                {"CaptureDomain", "ContentCaptureConfig", "build_content_capture_accessors"});
    nb::object capture_domain = m.attr("CaptureDomain"), content_capture_config = m.attr("ContentCaptureConfig"),
               build_accessors = m.attr("build_content_capture_accessors");

    // ---- ComponentIOCaptureConfig ----
    ClassBuilder cls("ComponentIOCaptureConfig", nb::make_tuple(content_capture_config),
                     "Configuration for capturing Component.run() input/output on trace spans.\n"
                     "\n"
                     "Capture is off by default. Validation is strict: `capture_input` takes only a\n"
                     "boolean or a list of strings, `capture_output` only a boolean.\n"
                     "\n"
                     "Attributes:\n"
                     "    max_attribute_bytes (int): Largest size, in bytes of UTF-8, of one captured\n"
                     "        attribute value. Defaults to 65536.\n"
                     "    capture_input (bool | list[str]): `True` captures every keyword input of the\n"
                     "        run except `event_emitter`; a list captures only the inputs of those\n"
                     "        names; `False` or an empty list captures none. Defaults to False.\n"
                     "    capture_output (bool): Whether the main method's result is captured.\n"
                     "        Defaults to False.\n");
    nb::object bool_type = nb::borrow((PyObject *) &PyBool_Type);
    // `list[str]`, made by subscripting the list type with str.
    nb::object str_list = steal(PyObject_GetItem((PyObject *) &PyList_Type, (PyObject *) &PyUnicode_Type));
    // The annotation `bool | list[str]` is made by or-ing the two types, as a union annotation is
    // written; the field defaults to False.
    cls.annotate("capture_input", steal(PyNumber_Or(bool_type.ptr(), str_list.ptr())), Py_False);
    cls.annotate("capture_output", bool_type, Py_False);
    nb::object config_type = cls.build();
    m.attr("ComponentIOCaptureConfig") = config_type;

    // `config_type()` gives the default record (capture off, 65536 bytes). The builder formats the
    // COMPONENT_IO member to its value 'component_io_capture', which yields the names
    // configure_component_io_capture and get_component_io_capture_config.
    auto [configure, get] =
        unpack_two(build_accessors(config_type(), nb::arg("name") = capture_domain.attr("COMPONENT_IO")));
    m.attr("configure_component_io_capture") = configure;
    m.attr("get_component_io_capture_config") = get;
    // The builder returns only configure and get; the override exists only as `get.override`, so
    // it is bound here under its own public name.
    m.attr("override_component_io_capture") = get.attr("override");
}
