// vexa_core.utils.validation: URL and enumeration checks
#include <algorithm>
#include <initializer_list>
#include <vector>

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

/// The IPv4 address that an IPv6 address stands for, or null: 6to4 (2002:aabb:ccdd::), the NAT64
/// well-known prefix (64:ff9b::a.b.c.d) and IPv4-compatible (::a.b.c.d). IPv4-mapped addresses are
/// read by the caller.
nb::object embedded_ipv4(nb::handle globals, nb::handle address) {
    nb::object v4 = address.attr("sixtofour");
    if (!v4.is_none()) return v4;
    nb::object value = steal(PyNumber_Long(address.ptr()));
    nb::object high = steal(PyNumber_Rshift(value.ptr(), nb::int_(32).ptr()));
    nb::object nat64 = steal(PyNumber_Lshift(nb::int_(0x64ff9b).ptr(), nb::int_(64).ptr()));
    if (high.equal(nb::int_(0)) || high.equal(nat64))
        return module_global(globals, "IPv4Address")(steal(PyNumber_And(value.ptr(), nb::int_(0xffffffff).ptr())));
    return {};
}

/// Whether the address lies in a range that the special-purpose registries call not globally
/// reachable. The tables are the module's own: the interpreter's is_private and is_global follow
/// whichever registry its release copied, so 3.13 calls all of 2002::/16 private and 3.12 does not.
bool is_non_global(nb::handle globals, nb::handle address) {
    auto within = [&](const char *table) {
        for (nb::handle network : module_global(globals, table))
            if (contains(network, address)) return true;
        return false;
    };
    return within("_NON_GLOBAL_NETWORKS") && !within("_GLOBAL_EXCEPTIONS");
}

/// Whether a client may be pointed at this address: only global unicast addresses pass. An IPv6
/// address that stands for an IPv4 address (mapped, 6to4, NAT64, IPv4-compatible) is the IPv4
/// address it carries; the prefixes around it only say how the packets travel there.
bool is_public_address(nb::handle globals, nb::handle address) {
    if (nb::hasattr(address, "ipv4_mapped")) {
        nb::object v4 = address.attr("ipv4_mapped");
        if (v4.is_none()) v4 = embedded_ipv4(globals, address);
        if (v4.is_valid()) return is_public_address(globals, v4);
        // Ranges fixed by the address architecture itself, the same in every interpreter.
        for (const char *property : {"is_loopback", "is_link_local", "is_site_local", "is_unspecified", "is_reserved"})
            if (is_true(address.attr(property))) return false;
    }
    return !is_true(address.attr("is_multicast")) && !is_non_global(globals, address);
}

/// Names that the usual systems give to this machine, its router or its local resolver, besides
/// "localhost" itself: the names of the loopback address in the usual hosts files, and those that the
/// system's name-service modules synthesise for the default router and this machine's own outbound
/// address (_gateway, _outbound) and for the resolver's local stubs, 127.0.0.53 and 127.0.0.54
/// (_localdnsstub, _localdnsproxy).
constexpr const char *local_names[] = {
    "localhost.localdomain", "localhost4", "localhost4.localdomain4", "localhost6", "localhost6.localdomain6",
    "ip6-localhost", "ip6-loopback", "ipv6-localhost", "ipv6-loopback", "localhost.my.domain",
    "_gateway", "_outbound", "_localdnsstub", "_localdnsproxy",
};

/// Whether one reading of the host names somewhere other than this machine or a private network.
bool is_public_host(nb::handle globals, nb::handle raw) {
    // "localhost." names the same host as "localhost".
    nb::object host = raw.attr("lower")().attr("rstrip")(".");
    if (!is_true(host)) return false;
    if (contains(module_global(globals, "LOCALHOSTS"), host)) return false;
    for (const char *name : local_names)
        if (host.equal(nb::str(name))) return false;
    // Every name below localhost resolves to the loopback address, and hosts files that list
    // localhost.localdomain are read the same way below it.
    if (is_true(host.attr("endswith")(nb::make_tuple(".localhost", ".localhost.localdomain")))) return false;
    nb::object address = host_address(globals, host);
    return !address.is_valid() || is_public_address(globals, address);
}

/// `mapping()`, or null when it raises an ordinary error: a mapping that refuses a host is a way no
/// client reaches it.
template <class Mapping>
nb::object mapped_host(Mapping &&mapping) {
    try {
        return mapping();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
    }
}

/// The host as written, then percent-decoded once, and again until nothing changes: each decoding
/// is a way a client may read it.
std::vector<nb::object> decoded_readings(nb::handle globals, nb::handle host) {
    std::vector<nb::object> readings{nb::borrow(host)};
    nb::object unquote = module_global(globals, "unquote");
    for (int i = 0; i < 8; ++i) {
        nb::object decoded = unquote(readings.back());
        if (decoded.equal(readings.back())) break;
        readings.push_back(decoded);
    }
    return readings;
}

/// `text` without the code points that some mapping of non-ASCII hosts deletes.
nb::object without_ignored(nb::handle globals, nb::handle text) {
    return module_global(globals, "_IGNORED_IN_HOSTS").attr("sub")("", text);
}

constexpr Py_ssize_t dns_name_max = 253;
constexpr Py_ssize_t dns_label_max = 63;
// Every code point that a mapping does not delete maps to one or more, and composition then joins at
// most four into one (no character decomposes into more); an A-label is never shorter than its
// U-label. So a text that the mappings can bring within a length holds at most four times as many.
constexpr Py_ssize_t composition_max = 4;

// The texts measured below come from the module's patterns and mappings, which a test may replace, so
// they are measured with len() rather than as the str they normally are.

/// Whether some mapping of `text`, which holds no deleted code point, may be short enough for a DNS name.
bool may_map_to_dns_name(nb::handle text) {
    return (Py_ssize_t) nb::len(text) <= composition_max * (dns_name_max + 1);
}

/// The labels of `text`, split at the full stops that the mappings read as label separators.
nb::object host_labels(nb::handle globals, nb::handle text) {
    return module_global(globals, "_HOST_DOTS").attr("split")(text);
}

/// The length of the longest of `labels`.
Py_ssize_t longest_label(nb::handle labels) {
    Py_ssize_t longest = 0;
    for (nb::handle label : labels) longest = std::max(longest, (Py_ssize_t) nb::len(label));
    return longest;
}

/// Whether `text`, which holds no deleted code point, has the length of a DNS name: at most 253
/// characters besides a final dot, no label over 63. Non-ASCII text is measured as its U-label, so a
/// name that a client could encode is never counted too long.
bool has_dns_name_length(nb::handle globals, nb::handle text) {
    Py_ssize_t length = (Py_ssize_t) nb::len(text);
    if (length > dns_name_max + 1) return false;
    nb::object labels = host_labels(globals, text);
    // A final dot ends the name without adding to its length.
    if (nb::len(labels) > 1 && nb::len(steal(PySequence_GetItem(labels.ptr(), -1))) == 0) --length;
    return length <= dns_name_max && longest_label(labels) <= dns_label_max;
}

/// The ways clients map a non-ASCII host: by UTS 46 (fullwidth, circled and mathematical digits become
/// ASCII digits, ideographic full stops become dots), by IDNA encoding with UTS 46, and by the
/// interpreter's own idna codec, which the standard library's connections use.
void append_mapped_readings(nb::handle globals, nb::handle text, std::vector<nb::object> &readings) {
    nb::object idna = module_global(globals, "idna");
    auto keep = [&](nb::object reading) {
        if (reading.is_valid()) readings.push_back(std::move(reading));
    };
    keep(mapped_host([&] {
        return idna.attr("uts46_remap")(text, nb::arg("std3_rules") = false, nb::arg("transitional") = false);
    }));
    keep(mapped_host([&] { return idna.attr("encode")(text, nb::arg("uts46") = true).attr("decode")("ascii"); }));
    // The codec splits the labels before it maps them and fails on a label that maps to over 63
    // characters, after work that grows faster than the label; a label that long is not worth it.
    if (longest_label(host_labels(globals, text)) <= composition_max * dns_label_max)
        keep(mapped_host([&] { return text.attr("encode")("idna").attr("decode")("ascii"); }));
}

/// Whether `mapped`, a mapping of `text`, holds a character that no host name can hold (one that
/// `not_in_host_names` finds) more often than `text` does: one that the mapping made, such as ":" from a
/// fullwidth colon. The mappings keep the ASCII characters of a host as they are (or fail), so what
/// `text` held already is only carried over.
bool gains_delimiter(nb::handle not_in_host_names, nb::handle text, nb::handle mapped) {
    // Each distinct character is counted once, so the counts stay linear in the host however many
    // delimiters it holds.
    nb::object found = steal(PySet_New(not_in_host_names.attr("findall")(mapped).ptr()));
    for (nb::handle character : found) {
        Py_ssize_t in_mapped = PyUnicode_Count(mapped.ptr(), character.ptr(), 0, PY_SSIZE_T_MAX);
        Py_ssize_t in_text = PyUnicode_Count(text.ptr(), character.ptr(), 0, PY_SSIZE_T_MAX);
        if (in_mapped < 0 || in_text < 0) raise_pending();
        if (in_mapped > in_text) return true;
    }
    return false;
}

/// Whether one of `readings` holds a blank or a control character of any script. No host name holds
/// one: a client that drops it (urllib strips the whole URL with str.strip(), so a host at the end of
/// a URL with no path loses a final U+0085 or U+2028), or ends the host at it, reaches a host other
/// than the one judged here.
bool holds_blank_or_control(nb::handle globals, const std::vector<nb::object> &readings) {
    nb::object blanks_and_controls = module_global(globals, "_BLANKS_AND_CONTROLS");
    for (const nb::object &reading : readings)
        if (is_true(blanks_and_controls.attr("search")(reading))) return true;
    return false;
}

/// Whether every reading of the host names somewhere other than this machine or a private network,
/// and at least one has the length of a name a client could resolve.
bool check_host(nb::handle globals, nb::handle host) {
    std::vector<nb::object> decoded = decoded_readings(globals, host);
    if (holds_blank_or_control(globals, decoded)) return false;
    // A client decodes the host before it splits off ":port" and strips "[...]", so a decoded host
    // holding an authority's delimiters reaches an address that no reading of it names.
    nb::object not_in_host_names = module_global(globals, "_NOT_IN_HOST_NAMES");
    for (size_t i = 1; i < decoded.size(); ++i)
        if (is_true(not_in_host_names.attr("search")(decoded[i]))) return false;
    std::vector<nb::object> kept;
    for (const nb::object &reading : decoded) kept.push_back(without_ignored(globals, reading));
    // Decoding never lengthens a host, deleted code points aside, so the last reading is the shortest;
    // when even that one cannot become a DNS name, no mapping needs to run.
    if (!may_map_to_dns_name(kept.back())) return false;
    // Taking out the code points that a mapping deletes leaves its result as it was; the idna codec keeps
    // a few that UTS 46 deletes, and without them can only reach a name where it failed. So the mappings
    // run on the texts without them, at a cost bounded by the length of a name.
    //
    // A delimiter that only a mapping makes (the fullwidth ":", "[", "]", "%", "@" become the ASCII
    // ones) is refused as a decoded one is: a client that maps the host before it splits it reads
    // another authority. A text too long to be mapped here keeps its non-ASCII characters in the
    // last decoded reading, which is mapped.
    std::vector<nb::object> mapped;
    for (const nb::object &text : kept) {
        if (!may_map_to_dns_name(text)) continue;
        size_t first = mapped.size();
        append_mapped_readings(globals, text, mapped);
        for (size_t i = first; i < mapped.size(); ++i)
            if (gains_delimiter(not_in_host_names, text, mapped[i])) return false;
    }
    if (holds_blank_or_control(globals, mapped)) return false;
    for (const std::vector<nb::object> *readings : {&decoded, &kept, &mapped})
        for (const nb::object &reading : *readings)
            if (!is_public_host(globals, reading)) return false;
    bool resolvable = false;
    for (const std::vector<nb::object> *readings : {&kept, &mapped})
        for (const nb::object &reading : *readings)
            resolvable = resolvable || has_dns_name_length(globals, reading);
    return resolvable;
}

/// Whether the parser can read the URL's port, as `parsed.port` reads it: none, or digits from 0 to 65535.
/// The parser ends the host at the first ":", while http.client, which urllib hands the whole authority,
/// takes the port after the last: http://fd00::1:8080/ is judged as the name "fd00" and reaches fd00::1
/// port 8080. An authority whose port cannot be read is one that clients split otherwise.
bool has_readable_port(nb::handle parsed) {
    PyObject *port = PyObject_GetAttrString(parsed.ptr(), "port");
    if (port) {
        Py_DECREF(port);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_pending();
    PyErr_Clear();
    return false;
}

/// Whether a bracketed host is the whole host part of the authority as written (after the last "@", where
/// the parser reads it): one "[" that a "]" closes, then nothing or the ":" of the port. The parser keeps
/// what lies between the first "[" and the "]" after it, up to the end when none follows, and drops the
/// rest: it reads "[::1%@]" as the host "]", "[127.0.0.1:8080" as "127.0.0.1:8080" and "[[::1]:8080" as
/// "[::1". Clients that take the authority as written reach a host that no reading judged here names.
bool has_whole_brackets(nb::handle globals, nb::handle parsed) {
    nb::object host = parsed.attr("netloc").attr("rpartition")("@")[2];
    if (!contains(host, nb::str("[")) && !contains(host, nb::str("]"))) return true;
    return is_true(module_global(globals, "_BRACKETED_HOST").attr("fullmatch")(host));
}

/// Whether the host as written holds a tab, carriage return or line feed. The parser deletes these from
/// the whole URL before it reads it, so the host it gives never shows them; read again with each standing
/// for U+0085, which the parser keeps and no delimiter is, the host shows where they stood.
bool host_written_with_deleted_controls(nb::handle globals, nb::handle text) {
    bool any = false;
    for (const char *deleted : {"\t", "\r", "\n"}) any = any || contains(text, nb::str(deleted));
    if (!any) return false;
    nb::object marked = text.attr("replace")("\t", "\u0085").attr("replace")("\r", "\u0085").attr("replace")(
        "\n", "\u0085");
    nb::object host = module_global(globals, "urlparse")(marked).attr("netloc").attr("rpartition")("@")[2];
    return contains(host, nb::str("\u0085"));
}

bool check_url(nb::handle globals, nb::handle text) {
    if (host_written_with_deleted_controls(globals, text)) return false;
    nb::object parsed = module_global(globals, "urlparse")(text);
    if (!contains(module_global(globals, "SAFE_URL_SCHEMES"), parsed.attr("scheme")))
        return false;
    // Some clients end the authority at a backslash, as browsers do: with a backslash before the "@",
    // they go to the host before it, while the parser reads the host after it.
    if (contains(parsed.attr("netloc"), nb::str("\\"))) return false;
    if (!has_whole_brackets(globals, parsed)) return false;
    if (!has_readable_port(parsed)) return false;
    nb::object host = parsed.attr("hostname");
    if (!is_true(host)) return false;
    return check_host(globals, host);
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
    "The host is read as clients read it: percent-decoded, mapped as clients map non-ASCII hosts\n"
    "(fullwidth, circled and mathematical digits, ideographic full stops), numeric hosts in the short\n"
    "dotted, decimal, hexadecimal and octal forms, and an IPv6 address that stands for an IPv4 address\n"
    "(IPv4-mapped, 6to4, NAT64, IPv4-compatible) as that IPv4 address. It must be a global unicast\n"
    "address, by the special-purpose registries as the module's own tables hold them (so the answer is\n"
    "the same on every Python version), or a name other than \"localhost\", \"localhost.localdomain\",\n"
    "the names below either, \"localhost4\", \"localhost4.localdomain4\", \"localhost6\",\n"
    "\"localhost6.localdomain6\", \"ip6-localhost\", \"ip6-loopback\", \"ipv6-localhost\",\n"
    "\"ipv6-loopback\" and \"localhost.my.domain\" (the loopback address in the usual hosts files), and\n"
    "\"_gateway\", \"_outbound\", \"_localdnsstub\" and \"_localdnsproxy\" (the router, this machine and\n"
    "the local resolver, as the system's name service calls them), in any letter case; these names,\n"
    "\"0.0.0.0\" and \"127.0.0.1\" are refused with or without a trailing dot, and so is an authority\n"
    "holding a backslash.\n"
    "A URL whose port the standard parser cannot read, as `urlparse(text).port` reads it, is refused:\n"
    "anything after the \":\" that ends the host but ASCII digits from 0 to 65535. The parser ends an\n"
    "unbracketed host at its first \":\", while clients take the port after the last one, so\n"
    "\"http://fd00::1:8080/\" reaches fd00::1 port 8080.\n"  // lint-ignore: an IPv6 address, not C++
    "A bracketed host must be the whole host as written: text before its \"[\", or between its \"]\"\n"
    "and the \":\" of the port, which the parser drops, is refused, and so is a \"[\" that no \"]\"\n"
    "closes (\"http://[::1]@[127.0.0.1:8080/\") and a host that the parser reads as \"]\"\n"
    "(\"http://[::1%@]/\").\n"
    "A host that holds a blank or a control character of any script (one for which `str.isspace()` is\n"
    "true or whose Unicode category is Cc, such as U+0085 or U+2028) as written, percent-decoded or\n"
    "mapped is refused, wherever in the host it stands; in a path, query or fragment such a character\n"
    "changes nothing. A host that, once percent-decoded, holds one of # % / : < > ? @ [ \\ ] ^ |, or\n"
    "gains one when it is mapped (the fullwidth colon, brackets, percent and at sign become the ASCII\n"
    "ones), is refused rather than read again as an authority: clients split \":port\" and strip\n"
    "\"[...]\" after decoding, so \"127.0.0.1%3A8080\" reaches this machine. A host too long to be a\n"
    "DNS name however it is decoded and mapped (over 253 characters, or a label over 63) is refused\n"
    "too. Host names are accepted without a DNS look-up, so a name that resolves to a private address\n"
    "passes.\n"
    "Never raises for bad input: anything that cannot be parsed gives False.";

}  // namespace

void exec_utils_validation(nb::module_ &m) {
    m.doc() = "URL and enumeration validation.";
    nb::dict g = nb::borrow<nb::dict>(m.attr("__dict__"));
    from_import(m, "enum", {"Enum", "StrEnum"});
    nb::object enum_base = m.attr("Enum");
    from_import(m, "ipaddress", {"ip_address", "ip_network", "IPv4Address"});
    m.attr("inet_aton") = import_from("socket", "inet_aton");
    m.attr("TypeVar") = import_from("typing", "TypeVar");
    from_import(m, "urllib.parse", {"unquote", "urlparse"});
    nb::object compile = import_from("re", "compile");  // lint-ignore: regular expressions, not code
    m.attr("idna") = import("idna");
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");

    nb::object e = m.attr("TypeVar")("E", nb::arg("bound") = enum_base);
    e.attr("__module__") = m.attr("__name__");
    m.attr("E") = e;
    m.attr("logger") = m.attr("LoggerManager")().attr("get_logger")(m.attr("__name__"));
    m.attr("SAFE_URL_SCHEMES") = nb::make_tuple("http", "https");
    m.attr("LOCALHOSTS") = nb::make_tuple("localhost", "0.0.0.0", "127.0.0.1");
    // The IANA special-purpose address registries: the ranges they mark not globally reachable, and
    // the globally reachable ranges inside those. 6to4 (2002::/16) and NAT64 (64:ff9b::/96) are judged
    // by the IPv4 address they carry.
    nb::object ip_network = m.attr("ip_network");
    auto networks = [&](std::initializer_list<const char *> texts) {
        nb::list list;
        for (const char *text : texts) list.append(ip_network(text));
        return nb::tuple(list);
    };
    m.attr("_NON_GLOBAL_NETWORKS") = networks({
        "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
        "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
        "192.88.99.0/24", "240.0.0.0/4", "255.255.255.255/32",
        "::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/23", "2001:db8::/32", "3fff::/20",
        "fc00::/7", "fe80::/10",
    });
    m.attr("_GLOBAL_EXCEPTIONS") = networks({
        "192.0.0.9/32", "192.0.0.10/32",
        "2001:1::1/128", "2001:1::2/128", "2001:1::3/128",  // lint-ignore: IPv6 addresses, not C++ names
        "2001:3::/32", "2001:4:112::/48", "2001:20::/28", "2001:30::/28",
    });
    // The characters that the host parser of the web's URL standard forbids in a domain.
    m.attr("_NOT_IN_HOST_NAMES") = compile(R"([\x00-\x20#%/:<>?@\[\\\]^|\x7f])");
    // The characters for which str.isspace() is true or whose Unicode category is Cc: a str pattern's \s
    // reads the interpreter's own whitespace table, the one str.isspace() reads, and Unicode's stability
    // policy fixes the Cc set at these two ranges.
    m.attr("_BLANKS_AND_CONTROLS") = compile(R"([\s\x00-\x1f\x7f-\x9f])");
    // A bracketed host as the whole host part of an authority: one "[...]", then nothing or ":port".
    m.attr("_BRACKETED_HOST") = compile(R"(\[[^\[\]]*\](?::[^\[\]]*)?)");
    // The code points that a mapping of non-ASCII hosts deletes: those UTS 46 ignores, the joiners that
    // its transitional processing drops, and the ones that the older IDNA standard maps to nothing.
    m.attr("_IGNORED_IN_HOSTS") = compile(
        R"([\u00ad\u034f\u115f\u1160\u17b4\u17b5\u1806\u180b-\u180f\u200b-\u200d\u2060-\u2064)"
        R"(\u206a-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\U0001bca0-\U0001bca3\U0001d173-\U0001d17a)"
        R"(\U000e0100-\U000e01ef]+)");
    // The full stops that the mappings read as label separators.
    m.attr("_HOST_DOTS") = compile(R"([.\u3002\uff0e\uff61])");

    nb::object str_type = type_object(&PyUnicode_Type);
    def(m,
        {.name = "is_valid_url",
         .doc = is_valid_url_doc,
         .params = {arg("text").ann(str_type)},
         .returns = type_object(&PyBool_Type)},
        captures(g), [](Args &a, nb::handle g) -> nb::object {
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
        captures(g), [](Args &a, nb::handle g) -> nb::object { return validate_string_enum(g, a[0], a[1]); });
}
