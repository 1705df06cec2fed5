// vexa_core.schema.event: the event record that components hand to emitters, hooks and handlers
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- Event ----

const char *const event_doc =
    "An event emitted by a component and delivered to event handlers.\n"
    "\n"
    "Attributes:\n"
    "    id (str | None): The identifier chosen by the creator of the event. Defaults to None.\n"
    "    value (str | bytes | dict[str, Any]): The payload of the event. Defaults to an empty string.\n"
    "    value_type (EventValueType | None): The kind of payload. Inferred from the value when not given.\n"
    "    level (EventLevel): The severity of the event. Defaults to EventLevel.INFO.\n"
    "    type (str): The type of the event. Defaults to \"response\".\n"
    "    timestamp (datetime): When the event was created. Defaults to the current local time.\n"
    "    metadata (dict[str, Any]): Free-form extra data of the event. Defaults to an empty dictionary.";

/// One row of the payload table: (payload type, compatible value types, inferred value type).
nb::object payload_row(nb::handle payload_type, nb::handle value_types, std::initializer_list<const char *> compatible,
                       const char *inferred) {
    // Builds one row from three parts: the given payload type, a set of the EventValueType members
    // named in `compatible`, and the member named by `inferred`. Each `check` turns a failed set
    // insert into a raised error. For example, the bytes row is (bytes, {BYTES, AUDIO, IMAGE,
    // VIDEO}, BYTES).
    nb::object members = steal(PySet_New(nullptr));
    for (const char *name : compatible) check(PySet_Add(members.ptr(), value_types.attr(name).ptr()));
    return nb::make_tuple(payload_type, members, value_types.attr(inferred));
}

}  // namespace

void exec_schema_event(nb::module_ &m) {
    m.doc() = "Defines the event schema used by components and event emitters.";
    // The imports are stored as module attributes. The methods below read `base64` and
    // `PAYLOAD_TYPE_MAP` from the module's globals when they are called, so rebinding these
    // attributes changes how the methods behave.
    m.attr("base64") = import("base64");
    m.attr("datetime") = import_from("datetime", "datetime");
    from_import(m, "pydantic", {"BaseModel", "Field", "field_serializer", "model_validator"});
    from_import(m, "vexa_core.constants", {"EventLevel", "EventType", "EventValueType"});

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object bytes_t = type_object(&PyBytes_Type);
    nb::object dict_t = type_object(&PyDict_Type);
    nb::object any = import_from("typing", "Any");
    nb::object level_t = m.attr("EventLevel"), value_type_t = m.attr("EventValueType");
    nb::object json_dict = dict_t[nb::make_tuple(str_t, any)];
    // The union str | bytes | dict[str, Any] is what the `value` field accepts. It is also the
    // parameter annotation of `serialize_value`.
    nb::object payload_t = str_t | bytes_t | json_dict;

    // `_get_value_type_contract` returns the first row whose type passes isinstance, so the row
    // order decides the match. bytes, dict and str are unrelated built-ins, so a value of one of
    // them, or of a subclass, matches exactly one row.
    nb::list payload_map;
    payload_map.append(payload_row(bytes_t, value_type_t, {"BYTES", "AUDIO", "IMAGE", "VIDEO"}, "BYTES"));
    payload_map.append(payload_row(dict_t, value_type_t, {"JSON"}, "JSON"));
    payload_map.append(payload_row(str_t, value_type_t, {"TEXT"}, "TEXT"));
    m.attr("PAYLOAD_TYPE_MAP") = payload_map;
    nb::object set_t = type_object(&PySet_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object tuple_t = type_object(&PyTuple_Type);
    nb::object type_t = type_object(&PyType_Type);
    nb::dict module_annotations;
    // Gives PAYLOAD_TYPE_MAP the annotation list[tuple[type, set[EventValueType],
    // EventValueType]]. The assignment below replaces the module's `__annotations__` with this
    // one-entry dict.
    module_annotations["PAYLOAD_TYPE_MAP"] =
        list_t[tuple_t[nb::make_tuple(type_t, set_t[value_type_t], value_type_t)]];
    m.attr("__annotations__") = module_annotations;

    // The module's `__dict__` is captured by the methods so that they look up module names at call
    // time rather than at build time.
    nb::object globals = m.attr("__dict__");
    nb::object Field = m.attr("Field");
    ClassBuilder cls("Event", nb::make_tuple(m.attr("BaseModel")), event_doc);
    cls.annotate("id", str_t | nb::none(), nb::none());
    cls.annotate("value", payload_t, nb::str(""));
    cls.annotate("value_type", value_type_t | nb::none(), nb::none());
    cls.annotate("level", level_t, level_t.attr("INFO"));
    // The plain text, not the member: the field holds any text, and a default event's type is the
    // same kind of value as one a caller passes.
    cls.annotate("type", str_t, m.attr("EventType").attr("RESPONSE").attr("value"));
    // A default_factory calls `datetime.now` for each new event. A plain default would stamp every
    // event with the time the class was built.
    cls.annotate("timestamp", m.attr("datetime"), Field(nb::arg("default_factory") = m.attr("datetime").attr("now")));
    // Passing the dict type as the factory gives each event its own empty metadata dict instead of
    // one shared instance.
    cls.annotate("metadata", json_dict, Field(nb::arg("default_factory") = dict_t));

    nb::object serialized_value_t = str_t | json_dict;
    cls.method({.name = "serialize_value",
                .doc = "Serializes a bytes payload as Base64 text; other payloads are returned unchanged.",
                .params = {arg("self"), arg("value").ann(payload_t)},
                .returns = serialized_value_t},
               captures(globals), [](Args &a, nb::handle globals) -> nb::object {
                   nb::handle value = a[1];
                   // Anything that is not bytes (or a bytes subclass) goes out unchanged, so str
                   // and dict payloads serialize as themselves.
                   if (!PyBytes_Check(value.ptr())) return nb::borrow(value);
                   // bytes are Base64-encoded and the resulting ASCII bytes are decoded to text.
                   // For example, b"hi" becomes "aGk=".
                   return module_global(globals, "base64").attr("b64encode")(value).attr("decode")("ascii");
               });
    // Registers the method as pydantic's serializer for `value`. The declared return type str |
    // dict[str, Any] leaves no bytes in a dump.
    cls.decorate("serialize_value", m.attr("field_serializer")("value", nb::arg("return_type") = serialized_value_t));

    cls.method({.name = "serialize_level",
                .doc = "Serializes the level by its member name.",
                .params = {arg("self"), arg("level").ann(level_t)},
                .returns = str_t},
               [](Args &a) -> nb::object { return a[1].attr("name"); });
    cls.decorate("serialize_level", m.attr("field_serializer")("level", nb::arg("return_type") = str_t));

    cls.method({.name = "infer_or_validate_value_type",
                .doc = "Infers the value type from the payload, or checks that the given one fits it.",
                .params = {arg("self")},
                .returns = nb::str("Event")},
               [](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   nb::object value = self.attr("value");
                   // Looks up the compatible set and the inferred type for the already validated
                   // payload. This raises TypeError if no row matches.
                   auto [compatible, inferred] = unpack_two(self.attr("_get_value_type_contract")(value));
                   nb::object value_type = self.attr("value_type");
                   // With no value_type given, the inferred one is stored. For example, the
                   // default value "" gives TEXT and b"..." gives BYTES.
                   if (value_type.is_none()) {
                       self.attr("value_type") = inferred;
                       return nb::borrow(self);
                   }
                   // A given value_type is kept only if it is in the payload's compatible set. For
                   // example, AUDIO with bytes passes, while JSON with a str payload falls through
                   // to the error.
                   if (contains(compatible, value_type)) return nb::borrow(self);
                   // The error shows the member's value rather than the member itself.
                   nb::object declared = value_type.attr("value");
                   raise_format(PyExc_ValueError, "value=%R is incompatible with value_type=%R", value.ptr(),
                                declared.ptr());
               });
    // mode="after" runs the check on the built model, once every field already has its validated
    // type.
    cls.decorate("infer_or_validate_value_type", m.attr("model_validator")(nb::arg("mode") = "after"));

    cls.method({.name = "_get_value_type_contract",
                .doc = "Returns the compatible value types and the inferred value type of a payload.",
                .params = {arg("self"), arg("value").ann(any)},
                .returns = tuple_t[nb::make_tuple(set_t[value_type_t], value_type_t)]},
               captures(globals), [](Args &a, nb::handle globals) -> nb::object {
                   nb::handle value = a[1];
                   // Walks the rows in list order and returns the compatible set and inferred type
                   // of the first row whose payload type matches.
                   for (nb::handle row : module_global(globals, "PAYLOAD_TYPE_MAP")) {
                       auto [payload_type, compatible, inferred] = unpacked<3>(row);
                       if (check(PyObject_IsInstance(value.ptr(), payload_type.ptr())))
                           return nb::make_tuple(compatible, inferred);
                   }
                   // The message names the payload's type rather than showing the payload itself.
                   raise_format(PyExc_TypeError, "Unsupported value type: %R", type_name_of(value).ptr());
               });
    m.attr("Event") = cls.build();
}
