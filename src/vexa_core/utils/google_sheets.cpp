// vexa_core.utils.google_sheets: loads the records of a worksheet with service-account credentials
#include "runtime/runtime.h"

using namespace vx;

namespace {

// This is the only scope requested when _get_client builds credentials.
const char *const sheets_scope = "https://www.googleapis.com/auth/spreadsheets";
// Every account mapping built by _get_account_info stores this value under "token_uri".
const char *const token_uri = "https://oauth2.googleapis.com/token";

// ---- _ServiceAccountInfo ----

/// The service-account information: a dict whose representation never shows the private key, so the
/// mapping can appear in a log line or a failed assertion without leaking the secret.
nb::object make_service_account_info() {
    // Subclassing dict keeps the object a plain mapping for the credentials loader, and only its
    // representation changes.
    ClassBuilder cls("_ServiceAccountInfo", nb::make_tuple(type_object(&PyDict_Type)),
                     "Service-account information whose representation hides the private key.");
    cls.method({.name = "__repr__", .params = {arg("self")}, .returns = type_object(&PyUnicode_Type)},
               [](Args &a) -> nb::object {
                   // The representation is built from a copy, so the redaction never touches the
                   // stored key. Its output reads like a dict's, with '<redacted>' in place of the
                   // key.
                   nb::object shown = steal(PyDict_Copy(a[0].ptr()));
                   nb::str key("private_key");
                   if (contains(shown, key)) shown[key] = nb::str("<redacted>");
                   return nb::repr(shown);
               });
    return cls.build();
}

/// A spreadsheet id is written into the request path unencoded, so only the characters of real ids
/// pass: letters, digits, "-" and "_". Checked before any credential is built or request made.
void check_sheet_id(nb::handle sheet_id) {
    // The type check comes first, so a non-string reports its type name and never its value.
    if (!PyUnicode_Check(sheet_id.ptr()))
        raise_format(PyExc_TypeError, "sheet_id must be a string, not %U.", type_name_of(sheet_id).ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(sheet_id.ptr());
    if (n == 0) raise(PyExc_ValueError, "sheet_id must not be empty.");
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(sheet_id.ptr(), i);
        // Only ASCII ranges are accepted, so a letter such as "é" is rejected along with "/", "?"
        // and spaces.
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
        // Only the offending character is named: a secret passed in this slot by mistake (the private key
        // given one position too late) must not be echoed into the error.
        if (!allowed) {
            nb::object character = steal(PyUnicode_Substring(sheet_id.ptr(), i, i + 1));
            // For "ab/c", the error names '/' at position 2.
            raise_format(PyExc_ValueError,
                         "Invalid sheet_id: character %R at position %zd is not allowed; only letters, digits, "
                         "'-' and '_' are.",
                         character.ptr(), i);
        }
    }
}

}  // namespace

void exec_utils_google_sheets(nb::module_ &m) {
    m.doc() = "Loads the records of a Google Sheets worksheet with service-account credentials.";
    m.attr("gspread") = import("gspread");
    m.attr("service_account") = import_from("google.oauth2", "service_account");
    from_import(m, "gspread", {"Client", "Spreadsheet", "Worksheet"});
    nb::object globals = m.attr("__dict__");
    m.attr("_ServiceAccountInfo") = make_service_account_info();

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object info_t = type_object(&PyDict_Type)[nb::make_tuple(str_t, str_t)];
    def(m,
        {.name = "_get_account_info",
         .doc = "Returns the service-account information for a client e-mail and its private key.",
         .params = {arg("client_email").ann(str_t), arg("private_key").ann(str_t)},
         .returns = info_t},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            // The info is built as _ServiceAccountInfo and not as a plain dict, so printing it
            // hides the private key.
            nb::object info = module_global(globals, "_ServiceAccountInfo")();
            info["type"] = "service_account";
            info["private_key"] = a[1];
            info["client_email"] = a[0];
            info["token_uri"] = token_uri;
            return info;
        });
    def(m,
        {.name = "_get_client",
         .doc = "Returns a gspread client authorised with the service account's credentials for Sheets.",
         .params = {arg("info").ann(info_t)},
         .returns = m.attr("Client")},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            nb::list scopes;
            scopes.append(nb::str(sheets_scope));
            // Credentials come from the info mapping itself, not from a key file, and are limited
            // to the one spreadsheet scope.
            nb::object credentials = module_global(globals, "service_account")
                                         .attr("Credentials")
                                         .attr("from_service_account_info")(nb::arg("info") = a[0],
                                                                            nb::arg("scopes") = scopes);
            return module_global(globals, "gspread").attr("authorize")(credentials);
        });
    def(m,
        {.name = "_get_sheet",
         .doc = "Opens the spreadsheet whose key is `sheet_id`.",
         .params = {arg("client").ann(m.attr("Client")), arg("sheet_id").ann(str_t)},
         .returns = m.attr("Spreadsheet")},
        [](Args &a) -> nb::object {
            // The id is checked here as well as in load_gsheets, so direct callers of _get_sheet
            // are held to the same characters.
            check_sheet_id(a[1]);
            return a[0].attr("open_by_key")(a[1]);
        });
    def(m,
        {.name = "_get_worksheet",
         .doc = "Returns the worksheet `worksheet_id` (an integer, or its text) of the spreadsheet `sheet_id`.",
         .params = {arg("client").ann(m.attr("Client")), arg("sheet_id").ann(str_t), arg("worksheet_id").ann(str_t)},
         .returns = m.attr("Worksheet")},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            nb::object sheet = module_global(globals, "_get_sheet")(a[0], a[1]);
            nb::object get_worksheet_by_id = sheet.attr("get_worksheet_by_id");
            // PyNumber_Long accepts both 3 and "3". Text that is not an integer, such as "abc",
            // raises ValueError before any worksheet lookup.
            return get_worksheet_by_id(steal(PyNumber_Long(a[2].ptr())));
        });
    def(m,
        {.name = "load_gsheets",
         .doc = "Returns all records of a worksheet, one mapping per data row keyed by the header row.\n"
                "\n"
                "Authenticates as the service account of `client_email` and `private_key` on every call.\n"
                "Raises ValueError for a `sheet_id` that is empty or holds characters other than letters,\n"
                "digits, \"-\" and \"_\", before anything is sent.",
         .params = {arg("client_email").ann(str_t), arg("private_key").ann(str_t), arg("sheet_id").ann(str_t),
                    arg("worksheet_id").ann(str_t)},
         .returns = type_object(&PyList_Type)[info_t]},
        captures(globals), [](Args &a, nb::handle globals) -> nb::object {
            // This check runs before any credential or client exists, so a bad id fails without
            // any request being made.
            check_sheet_id(a[2]);
            // Each helper is fetched from the module globals by name, so rebinding one in the
            // module changes what load_gsheets calls. Nothing is cached between calls.
            nb::object info = module_global(globals, "_get_account_info")(a[0], a[1]);
            nb::object client = module_global(globals, "_get_client")(info);
            nb::object worksheet = module_global(globals, "_get_worksheet")(client, a[2], a[3]);
            return worksheet.attr("get_all_records")();
        });
}
