// vexa_core.schema.context_config: which record values become context text, and through which template
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- ContextConfig ----

const char *const context_config_doc =
    "Configuration for rendering a record as a context string.\n"
    "\n"
    "Each schema decides which fields it supports and assembles the payload passed to `render`.\n"
    "Templates may use the selected fields plus the portable placeholders `{context_json}` and\n"
    "`{metadata_json}`.\n"
    "\n"
    "Attributes:\n"
    "    fields (list[str]): The schema fields to select, in rendering order. Defaults to [\"metadata\"].\n"
    "    metadata_keys (list[str] | None): The metadata keys to keep when \"metadata\" is selected.\n"
    "        None or an empty list keeps every key. Defaults to None.\n"
    "    template (str): The format string to fill. Defaults to \"{context_json}\".";

/// ", ".join(sorted(names)).
nb::object sorted_names(nb::handle names) {
    // Copies any iterable of names into a new list and sorts it in place, so a set such as
    // {"title", "body"} is shown as "body, title" and error messages keep a stable order; a failed
    // sort is raised through check.
    nb::object ordered = steal(PySequence_List(names.ptr()));
    check(PyList_Sort(ordered.ptr()));
    return nb::str(", ").attr("join")(ordered);
}

/// The private `_template_keys` of a configuration. Read from pydantic's private storage directly,
/// falling back to attribute lookup, which reaches the same value through BaseModel.__getattr__.
nb::object template_keys_of(nb::handle self, nb::handle name) {
    // Reads the private dict first, and falls back to ordinary attribute lookup when that storage
    // is not a dict or lacks the name.
    nb::object privates = self.attr("__pydantic_private__");
    if (PyDict_Check(privates.ptr())) {
        if (nb::object keys = dict_get(privates, name); keys.is_valid()) return keys;
    }
    return self.attr(name);
}

}  // namespace

void exec_schema_context_config(nb::module_ &m) {
    m.doc() = "Defines schema-agnostic configuration for rendering context strings.";
    // The methods fetch json and string from the module globals when they are called, so these
    // module attributes are what render and validation use.
    m.attr("json") = import("json");
    m.attr("string") = import("string");
    from_import(m, "typing", {"Any", "ClassVar", "Self"});
    from_import(m, "pydantic", {"BaseModel", "Field", "PrivateAttr", "model_validator"});
    // Used as the default of the template field, so a configuration built with no arguments
    // renders the selected values as one JSON block.
    m.attr("_DEFAULT_CONTEXT_TEMPLATE") = nb::str("{context_json}");

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object dict_t = type_object(&PyDict_Type);
    nb::object set_t = type_object(&PySet_Type);
    nb::object frozenset_t = type_object(&PyFrozenSet_Type);
    // dict[str, Any], the annotation of every `data` parameter and of the selected-values result.
    nb::object data_t = dict_t[nb::make_tuple(str_t, m.attr("Any"))];
    nb::object globals = m.attr("__dict__");
    // Interned once here and captured by the methods below, so each call reuses the same string
    // objects for lookups and comparisons.
    nb::object metadata_name = interned("metadata"), context_json = interned("context_json"),
               metadata_json = interned("metadata_json"), template_keys_name = interned("_template_keys"),
               placeholders_name = interned("_template_placeholders"), json_name = interned("json");

    ClassBuilder cls("ContextConfig", nb::make_tuple(m.attr("BaseModel")), context_config_doc);
    // A factory rather than a list literal, so each instance gets its own fresh ["metadata"] list
    // instead of sharing one mutable default.
    nb::object default_fields = function({.name = "<lambda>", .qualname = cls.qualname() + ".<lambda>"},
                                         [](Args &) -> nb::object {
                                             nb::list fields;
                                             fields.append("metadata");
                                             return fields;
                                         });
    cls.annotate("fields", list_t[str_t], m.attr("Field")(nb::arg("default_factory") = default_fields));
    cls.annotate("metadata_keys", list_t[str_t] | nb::none(), nb::none());
    cls.annotate("template", str_t, m.attr("_DEFAULT_CONTEXT_TEMPLATE"));
    // Starts as an empty set from the factory and is filled by the validator with the placeholder
    // names found in the template.
    cls.annotate("_template_keys", set_t[str_t], m.attr("PrivateAttr")(nb::arg("default_factory") = set_t));
    // Annotated as a ClassVar, so pydantic keeps this frozenset as a class constant instead of
    // making it a field.
    nb::object placeholders = steal(PyFrozenSet_New(nb::make_tuple(context_json, metadata_json).ptr()));
    cls.annotate("_template_placeholders", m.attr("ClassVar")[frozenset_t[str_t]], placeholders);

    // The checks run in this order: metadata_keys needs "metadata", no field may use a reserved
    // name, the template must parse, then every placeholder must be known and backed by a field.
    // Example: fields ["title"] with template "{title}: {metadata_json}" gives keys {title,
    // metadata_json}; both are allowed, but the last check rejects it because "metadata" is not in
    // fields.
    cls.method({.name = "_validate_context_config",
                .doc = "Checks the selection against the template and records the template's placeholders.",
                .params = {arg("self")},
                .returns = m.attr("Self")},
               captures(globals, metadata_name, placeholders_name, template_keys_name, context_json, metadata_json),
               [](Args &a, nb::handle globals, nb::handle metadata_name, nb::handle placeholders_name, nb::handle template_keys_name, nb::handle context_json, nb::handle metadata_json) -> nb::object {
                   nb::handle self = a[0];
                   nb::object fields = self.attr("fields");
                   nb::object metadata_keys = self.attr("metadata_keys");
                   // Truthiness, so metadata_keys=[] is accepted without "metadata" just as None
                   // is.
                   if (is_true(metadata_keys) && !contains(fields, metadata_name))
                       raise(PyExc_ValueError, "metadata_keys can only be set when fields includes 'metadata'");

                   nb::object reserved_names = self.attr(placeholders_name);
                   // A field named context_json or metadata_json would collide with the value
                   // render writes for that placeholder.
                   nb::object reserved = nb::set(fields) & reserved_names;
                   if (is_true(reserved))
                       raise_format(PyExc_ValueError, "Reserved context field name(s): %U.",
                                    sorted_names(reserved).ptr());

                   nb::object parsed;
                   try {
                       // Formatter.parse is lazy; turning it into a list parses the whole template
                       // here, so a syntax error such as an unmatched "{" is raised inside this
                       // try.
                       nb::object formatter = module_global(globals, "string").attr("Formatter")();
                       parsed = steal(PySequence_List(formatter.attr("parse")(self.attr("template")).ptr()));
                   } catch (nb::python_error &e) {
                       // Only ValueError and KeyError become "Invalid template syntax", chained to
                       // the original error; any other exception passes through unchanged.
                       if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
                       nb::object cause = nb::borrow(e.value());
                       nb::object message = steal(PyUnicode_FromFormat("Invalid template syntax: %S", cause.ptr()));
                       raise_from(nb::handle(PyExc_ValueError)(message), cause);
                   }

                   // Each parsed entry is (literal, field name, spec, conversion); the name is
                   // None for a segment of plain text, which adds nothing, while "{title!r}" adds
                   // "title".
                   nb::set keys;
                   for (nb::handle entry : parsed) {
                       nb::object name = entry[1];
                       if (!name.is_none()) keys.add(name);
                   }
                   // Stored so render knows which names to fill without parsing the template
                   // again.
                   self.attr(template_keys_name) = keys;

                   nb::object allowed = reserved_names | nb::set(fields);
                   nb::object unknown = keys - allowed;
                   if (is_true(unknown))
                       raise_format(PyExc_ValueError, "Unknown template placeholder(s): %U. Supported: %U",
                                    sorted_names(unknown).ptr(), sorted_names(allowed).ptr());
                   // An empty fields list selects nothing, so the context_json placeholder would
                   // have no data.
                   if (keys.contains(context_json) && !is_true(fields))
                       raise(PyExc_ValueError, "context_json is present in template but fields is empty.");
                   if (keys.contains(metadata_json) && !contains(fields, metadata_name))
                       raise(PyExc_ValueError,
                             "metadata_json is present in template but metadata is not set in fields.");
                   return nb::borrow(self);
               });
    // Mode "after" runs the check on the built instance, so the default fields and template are
    // already in place.
    cls.decorate("_validate_context_config", m.attr("model_validator")(nb::arg("mode") = "after"));

    cls.method({.name = "render",
                .doc = "Renders the selected values of `data` through the template; None when nothing is selected.",
                .params = {arg("self"), arg("data").ann(data_t)},
                .returns = str_t | nb::none()},
               captures(metadata_name, placeholders_name, template_keys_name, context_json, metadata_json),
               [](Args &a, nb::handle metadata_name, nb::handle placeholders_name, nb::handle template_keys_name, nb::handle context_json, nb::handle metadata_json) -> nb::object {
                   nb::handle self = a[0];
                   // Called through the instance, so a subclass override of the selection is used.
                   nb::object values = self.attr("_get_selected_fields")(a[1]);
                   // Example: fields ["title"] and data without "title" give {} and so None. When
                   // "metadata" is selected, the selection always holds at least an empty metadata
                   // dict, so rendering goes on.
                   if (!is_true(values)) return nb::none();
                   nb::object keys = template_keys_of(self, template_keys_name);
                   nb::object reserved_names = self.attr(placeholders_name);
                   nb::dict filling;
                   // A selected field missing from data is filled with "", so format never fails
                   // with KeyError on a field placeholder.
                   for (nb::handle key : keys) {
                       if (contains(reserved_names, key)) continue;
                       filling[key] = contains(values, key) ? nb::object(values[key]) : nb::object(nb::str(""));
                   }
                   // The whole selection, metadata included, in the order of fields.
                   if (contains(keys, context_json))
                       filling[context_json] = self.attr("_safe_json_dumps")(values);
                   if (contains(keys, metadata_json)) {
                       // Falls back to an empty dict, so the placeholder still receives valid
                       // JSON.
                       nb::object metadata = contains(values, metadata_name) ? nb::object(values[metadata_name])
                                                                              : nb::object(nb::dict());
                       filling[metadata_json] = self.attr("_safe_json_dumps")(metadata);
                   }
                   nb::object format = self.attr("template").attr("format");
                   // The template is filled with keyword arguments only, taken from the filling
                   // dict.
                   return call_with(format, nb::tuple(), filling);
               });

    cls.method({.name = "_get_selected_fields",
                .doc = "Returns the selected values of `data`, in the order of `fields`.",
                .params = {arg("self"), arg("data").ann(data_t)},
                .returns = data_t},
               captures(metadata_name),
               [](Args &a, nb::handle metadata_name) -> nb::object {
                   nb::handle self = a[0], data = a[1];
                   nb::dict selected;
                   // Walks fields in order, so the selected dict, and the JSON made from it, keep
                   // that order; a name that appears twice writes the same key again.
                   for (nb::handle name : self.attr("fields")) {
                       if (name.equal(metadata_name)) {
                           nb::object metadata = self.attr("_get_metadata_context")(data);
                           // The metadata key is always present, and an empty result is replaced
                           // with a fresh {}.
                           selected[metadata_name] = is_true(metadata) ? metadata : nb::object(nb::dict());
                       } else if (contains(data, name)) {
                           selected[name] = data[name];
                       }
                   }
                   return selected;
               });

    cls.method({.name = "_get_metadata_context",
                .doc = "Returns the metadata to render: all of it, or only `metadata_keys` in their order.",
                .params = {arg("self"), arg("data").ann(data_t)},
                .returns = data_t},
               captures(metadata_name, dict_t),
               [](Args &a, nb::handle metadata_name, nb::handle dict_t) -> nb::object {
                   nb::handle self = a[0], data = a[1];
                   // Without "metadata" in fields, no metadata is read at all.
                   if (!contains(self.attr("fields"), metadata_name)) return nb::dict();
                   nb::object metadata = contains(data, metadata_name) ? nb::object(data[metadata_name])
                                                                       : nb::object(nb::dict());
                   nb::object metadata_keys = self.attr("metadata_keys");
                   // No filter: a shallow copy as a plain dict, so the result never is the
                   // caller's own mapping.
                   if (!is_true(metadata_keys)) return dict_t(metadata);
                   nb::dict kept;
                   // Follows the order of metadata_keys and skips keys the metadata lacks:
                   // metadata {"a": 1, "b": 2} with keys ["b", "z"] gives {"b": 2}.
                   for (nb::handle key : metadata_keys)
                       if (contains(metadata, key)) kept[key] = metadata[key];
                   return kept;
               });

    cls.method({.name = "_safe_json_dumps",
                .doc = "Writes `data` as indented JSON, keeping non-ASCII characters; \"</\" is written \"<\\/\", so "
                        "that no value closes a tag around the JSON.",
                .params = {arg("self"), arg("data").ann(data_t)},
                .returns = str_t},
               captures(globals, json_name), [](Args &a, nb::handle globals, nb::handle json_name) -> nb::object {
                   nb::object text;
                   try {
                       text = module_global(globals, json_name).attr("dumps")(a[1], nb::arg("ensure_ascii") = false,
                                                                nb::arg("indent") = 2);
                   } catch (nb::python_error &e) {
                       // Only TypeError and ValueError become "Context payload must be JSON
                       // serializable", chained to the cause. Example: a set value raises
                       // TypeError from json and is wrapped.
                       if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                       raise_from(nb::handle(PyExc_TypeError)("Context payload must be JSON serializable."),
                                  e.value());
                   }
                   // Templates wrap the JSON in tags ("<context>...</context>" for chunks): a value holding
                   // "</" could close the wrapper and put its own text outside it. JSON reads "<\/" back
                   // as "</", and outside strings JSON never writes either character.
                   return text.attr("replace")("</", "<\\/");
               });
    // The class is only created here, after every annotation, method and decorator above has been
    // registered on the builder.
    m.attr("ContextConfig") = cls.build();
}
