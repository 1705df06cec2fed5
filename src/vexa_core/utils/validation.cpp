// vexa_core.utils.validation: URL and enumeration checks
#include "runtime/runtime.h"

using namespace vx;

namespace {

/// The address a client would connect to for `host`, or null for a host name. Besides the forms that
/// ipaddress reads, numeric hosts are read as the C library's inet_aton reads them (127.1, 2130706433,
/// 0x7f.1, 0177.0.0.1), since that is what a connection to such a host reaches.
nb::object host_address(nb::handle globals, nb::handle host) {
    PyObject *address = PyObject_CallOneArg(module_global(globals, "ip_address").ptr(), host.ptr());
    if (address) return nb::steal(address);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_pending();
    PyErr_Clear();
    PyObject *packed = PyObject_CallOneArg(module_global(globals, "inet_aton").ptr(), host.ptr());
    if (!packed) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_pending();
        PyErr_Clear();
        return {};
    }
    return module_global(globals, "IPv4Address")(nb::steal(packed));
}

/// Whether a client may be pointed at this address: only global unicast addresses pass. An
/// IPv4-mapped IPv6 address is judged by the IPv4 address it carries.
bool is_public_address(nb::object address) {
    if (nb::hasattr(address, "ipv4_mapped")) {
        nb::object mapped = address.attr("ipv4_mapped");
        if (!mapped.is_none()) address = mapped;
    }
    for (const char *property : {"is_private", "is_loopback", "is_link_local", "is_unspecified", "is_reserved",
                                 "is_multicast"})
        if (is_true(address.attr(property))) return false;
    return is_true(address.attr("is_global"));
}

bool check_url(nb::handle globals, nb::handle text) {
    nb::object parsed = module_global(globals, "urlparse")(text);
    if (!contains(module_global(globals, "SAFE_URL_SCHEMES"), parsed.attr("scheme")))
        return false;
    nb::object host = parsed.attr("hostname");
    if (!is_true(host)) return false;
    host = host.attr("lower")();
    // "localhost." names the same host as "localhost".
    host = host.attr("removesuffix")(".");
    if (!is_true(host)) return false;
    if (contains(module_global(globals, "LOCALHOSTS"), host)) return false;
    nb::object address = host_address(globals, host);
    return !address.is_valid() || is_public_address(address);
}

nb::object validate_string_enum(nb::handle globals, nb::handle enum_type, nb::handle value) {
    log_warning(module_global(globals, "logger"),
                "`validate_string_enum` is deprecated and will be removed in v0.5. Use `validate_enum` instead.");
    module_global(globals, "validate_enum")(enum_type, value);
    return nb::none();
}

const char *const is_valid_url_doc =
    "Returns True when `text` is an http or https URL whose host is not local or private.\n"
    "\n"
    "Numeric hosts are read as clients read them (short dotted, decimal, hexadecimal and octal forms\n"
    "included, IPv4-mapped IPv6 addresses by their IPv4 address) and must be global unicast addresses;\n"
    "\"localhost\", \"0.0.0.0\" and \"127.0.0.1\" are refused, with or without a trailing dot. Host names\n"
    "are accepted without a DNS look-up, so a name that resolves to a private address passes.\n"
    "Never raises for bad input: anything that cannot be parsed gives False.";

}  // namespace

void exec_utils_validation(nb::module_ &m) {
    m.doc() = "URL and enumeration validation.";
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    from_import(m, "enum", {"Enum", "StrEnum"});
    nb::object enum_base = m.attr("Enum");
    from_import(m, "ipaddress", {"ip_address", "IPv4Address"});
    m.attr("inet_aton") = import_from("socket", "inet_aton");
    m.attr("TypeVar") = import_from("typing", "TypeVar");
    m.attr("urlparse") = import_from("urllib.parse", "urlparse");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");

    nb::object e = m.attr("TypeVar")("E", nb::arg("bound") = enum_base);
    e.attr("__module__") = m.attr("__name__");
    m.attr("E") = e;
    m.attr("logger") = m.attr("LoggerManager")().attr("get_logger")(m.attr("__name__"));
    m.attr("SAFE_URL_SCHEMES") = nb::make_tuple("http", "https");
    m.attr("LOCALHOSTS") = nb::make_tuple("localhost", "0.0.0.0", "127.0.0.1");

    nb::object str_type = type_object(&PyUnicode_Type);
    def(m,
        {.name = "is_valid_url",
         .doc = is_valid_url_doc,
         .params = {arg("text").ann(str_type)},
         .returns = type_object(&PyBool_Type)},
        [g](Args &a) -> nb::object {
            try {
                return nb::bool_(check_url(g, a[0]));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return nb::bool_(false);
            }
        });

    nb::object type_of_e = type_object(&PyType_Type)[e];
    def(m,
        {.name = "validate_enum",
         .doc = "Raises ValueError, listing the valid values, when `value` is not a value of `enum_type`.",
         .params = {arg("enum_type").ann(type_of_e), arg("value").ann(type_object(&PyBaseObject_Type))},
         .returns = nb::none()},
        [](Args &a) -> nb::object {
            nb::handle enum_type = a[0], value = a[1];
            PyObject *member = PyObject_CallOneArg(enum_type.ptr(), value.ptr());
            if (member) {
                Py_DECREF(member);
                return nb::none();
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_pending();
            nb::python_error lookup_error;
            // Everything below runs inside the handler of the lookup's error, so an error while listing
            // the values carries it as context too.
            HandledException scope(lookup_error.value());
            nb::list valid;
            for (nb::handle item : enum_type) valid.append(item.attr("value"));
            nb::object name = enum_type.attr("__name__");
            nb::object error = steal(PyObject_CallOneArg(
                PyExc_ValueError,
                steal(PyUnicode_FromFormat("Invalid %S: %R. Valid values: %R.", name.ptr(), value.ptr(), valid.ptr()))
                    .ptr()));
            // `raise ... from None`: the lookup's error stays as a hidden context.
            set_cause(error, nb::none());
            raise_object(error);
        });

    nb::object str_enum_type = type_object(&PyType_Type)[m.attr("StrEnum")];
    def(m,
        {.name = "validate_string_enum",
         .doc = "Deprecated: use `validate_enum`.",
         .params = {arg("enum_type").ann(str_enum_type), arg("value").ann(str_type)},
         .returns = nb::none()},
        [g](Args &a) -> nb::object { return validate_string_enum(g, a[0], a[1]); });
}
