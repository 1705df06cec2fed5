// vexa_core.schema.chunk: a chunk of retrieved content, rendered as context text through a ContextConfig
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- Chunk ----

const char *const chunk_doc =
    "A chunk of content retrieved from a vector store.\n"
    "\n"
    "Attributes:\n"
    "    id (str): The unique identifier of the chunk. Defaults to a random UUID.\n"
    "    content (str | bytes | None): The content of the chunk, as text or bytes.\n"
    "    additional_context (list[str | bytes]): Further content given as context of the chunk.\n"
    "        Defaults to an empty list.\n"
    "    metadata (dict[str, Any]): The metadata of the chunk; its \"media\" key holds media descriptions.\n"
    "        Defaults to an empty dictionary.\n"
    "    score (float | None): The similarity score of the chunk, when known. Defaults to None.";

}  // namespace

// Runs as the module body: it binds the imported names into the module namespace first, because
// every Chunk method below looks up `uuid4`, `_logger`, `Media`, `ValidationError`,
// `get_value_repr` and the default config there at call time, so a name replaced on the module
// later is the one used.
void exec_schema_chunk(nb::module_ &m) {
    m.doc() = "Defines the chunk schema, a chunk of content retrieved from a vector store.";
    from_import(m, "typing", {"Annotated", "Any"});
    m.attr("uuid4") = import_from("uuid", "uuid4");
    from_import(m, "pydantic", {"BaseModel", "Field", "ValidationError"});
    m.attr("LoggerManager") = import_from("vexa_core.logging", "LoggerManager");
    m.attr("ContextConfig") = import_from("vexa_core.schema.context_config", "ContextConfig");
    from_import(m, "vexa_core.schema.multimodal", {"Media", "MediaType"});
    m.attr("get_value_repr") = import_from("vexa_core.utils.repr", "get_value_repr");

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object bytes_t = type_object(&PyBytes_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object dict_t = type_object(&PyDict_Type);
    nb::object float_t = type_object(&PyFloat_Type);
    nb::object Field = m.attr("Field"), annotated = m.attr("Annotated");
    // Each content item of str or bytes must hold at least one character or byte, so `""` or `b""`
    // fails validation while `None` is still allowed for `content`.
    nb::object non_empty = Field(nb::arg("min_length") = 1);
    // One union used both for `content` (with None added) and for each item of
    // `additional_context`, so both accept the same two non-empty kinds; it is also exported as
    // `Content`.
    nb::object content_t = annotated[nb::make_tuple(str_t, non_empty)] | annotated[nb::make_tuple(bytes_t, non_empty)];
    m.attr("Content") = content_t;

    nb::list default_fields;
    default_fields.append("content");
    default_fields.append("additional_context");
    // The configuration `to_context` falls back to when given no config: it renders only the
    // content and the additional context, wrapped by the template around `{context_json}`.
    m.attr("_DEFAULT_CHUNK_CONTEXT_CONFIG") = m.attr("ContextConfig")(
        nb::arg("fields") = default_fields, nb::arg("template") = "<context>{context_json}</context>");
    m.attr("_logger") = m.attr("LoggerManager")().attr("get_logger")(m.attr("__name__"));

    // The lambdas capture the namespace dict rather than the looked-up objects, so each call reads
    // the current module value.
    nb::object globals = m.attr("__dict__");
    // Interned once here and shared by `to_context` and `get_media_metadata`, which use them both
    // as attribute names on the chunk and as keys of the dict handed to the config.
    nb::object id_name = interned("id"), content_name = interned("content"), metadata_name = interned("metadata"),
               score_name = interned("score"), additional_context_name = interned("additional_context"),
               media_name = interned("media"), render_content_name = interned("_render_context_content"),
               default_config_name = interned("_DEFAULT_CHUNK_CONTEXT_CONFIG");

    ClassBuilder cls("Chunk", nb::make_tuple(m.attr("BaseModel")), chunk_doc);
    cls.keyword("arbitrary_types_allowed", nb::bool_(true));
    // Default factory for `id`: each chunk built without an id gets a fresh text UUID from the
    // module's current `uuid4`.
    nb::object new_id = function({.name = "<lambda>", .qualname = cls.qualname() + ".<lambda>"},
                                 [globals](Args &) -> nb::object {
                                     return nb::str(module_global(globals, "uuid4")());
                                 });
    cls.annotate("id", str_t, Field(nb::arg("default_factory") = new_id));
    // No default is given, so `content` must be passed explicitly, though None is accepted.
    cls.annotate("content", content_t | nb::none());
    // The list type itself is the factory, so each chunk gets its own empty list; the same goes
    // for `metadata` below.
    cls.annotate("additional_context", list_t[content_t], Field(nb::arg("default_factory") = list_t));
    cls.annotate("metadata", dict_t[nb::make_tuple(str_t, m.attr("Any"))], Field(nb::arg("default_factory") = dict_t));
    cls.annotate("score", float_t | nb::none(), nb::none());

    // A subclass of str also counts as text; None content makes both this and `is_binary` false.
    cls.method({.name = "is_text",
                .doc = "Returns whether the content is text.",
                .params = {arg("self")},
                .returns = type_object(&PyBool_Type)},
               [](Args &a) -> nb::object { return nb::bool_(PyUnicode_Check(a[0].attr("content").ptr())); });
    cls.method({.name = "is_binary",
                .doc = "Returns whether the content is bytes.",
                .params = {arg("self")},
                .returns = type_object(&PyBool_Type)},
               [](Args &a) -> nb::object { return nb::bool_(PyBytes_Check(a[0].attr("content").ptr())); });

    cls.method({.name = "to_context",
                .doc = "Renders the chunk as context text through `config`, or through the default configuration.",
                .params = {arg("self"), arg("config").ann(m.attr("ContextConfig") | nb::none()) = nb::none()},
                .returns = str_t},
               [=](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   // None picks the module-level default, read at call time; any other value is
                   // used as passed.
                   nb::object config = a[1].is_none() ? module_global(globals, default_config_name) : nb::borrow(a[1]);
                   nb::object fields = config.attr("fields");
                   nb::dict data;
                   // `id`, `metadata` and `score` go into the data unchanged, and only when the
                   // config's fields name them.
                   for (nb::handle name : {id_name, metadata_name, score_name})
                       if (contains(fields, name)) data[name] = self.attr(name);
                   if (contains(fields, content_name))
                       data[content_name] = self.attr(render_content_name)(self.attr(content_name));
                   if (contains(fields, additional_context_name)) {
                       nb::object render_content = self.attr(render_content_name);
                       nb::list rendered;
                       // Each extra item is rendered the same way as the content. For example,
                       // `content="abc"` with `additional_context=[b"x"]` and the default fields
                       // gives `{"content": "abc", "additional_context": ["[Binary content]"]}` to
                       // `render`.
                       for (nb::handle item : self.attr(additional_context_name)) rendered.append(render_content(item));
                       data[additional_context_name] = rendered;
                   }
                   nb::object context = config.attr("render")(data);
                   // Only a non-empty str from `render` is returned; an empty string or any other
                   // kind of result becomes `""`.
                   if (PyUnicode_Check(context.ptr()) && PyUnicode_GET_LENGTH(context.ptr()) > 0) return context;
                   return nb::str("");
               });

    cls.method({.name = "get_media_metadata",
                .doc = "Returns the media descriptions of the metadata as Media records, optionally of one type.\n"
                       "\n"
                       "Malformed entries are skipped with a warning.",
                .params = {arg("self"), arg("media_type").ann(m.attr("MediaType") | nb::none()) = nb::none()},
                .returns = list_t[m.attr("Media")]},
               [=, mapping_t = import_from("collections.abc", "Mapping")](Args &a) -> nb::object {
                   nb::handle self = a[0], media_type = a[1];
                   nb::object id = self.attr(id_name), metadata = self.attr(metadata_name);
                   nb::object raw_media = nb::list();
                   // Only a dict or another Mapping is searched for the `"media"` key; any other
                   // metadata leaves the raw value as an empty list.
                   if (PyDict_Check(metadata.ptr()) || check(PyObject_IsInstance(metadata.ptr(), mapping_t.ptr())))
                       raw_media = metadata.attr("get")(media_name, nb::list());
                   nb::object logger = module_global(globals, "_logger");
                   // A tuple or any other non-list under `"media"` is rejected whole with one
                   // warning rather than read item by item.
                   if (!PyList_Check(raw_media.ptr())) {
                       log_warning(logger, steal(PyUnicode_FromFormat(
                           "Chunk %R: Expected 'media' to be a list, got %U. Returning [].", id.ptr(),
                           type_name_of(raw_media).ptr())));
                       return nb::list();
                   }
                   nb::object media_t = module_global(globals, "Media");
                   nb::object validation_error = module_global(globals, "ValidationError");
                   nb::list results;
                   Py_ssize_t index = 0;
                   for (nb::handle entry : raw_media) {
                       // The position counts every entry, skipped ones included, so warnings name
                       // the entry's index in the original list.
                       Py_ssize_t position = index++;
                       nb::object media;
                       try {
                           media = media_t.attr("model_validate")(entry);
                       } catch (nb::python_error &e) {
                           // Only validation failures are skipped; any other error from
                           // `model_validate` propagates to the caller.
                           if (!e.matches(validation_error)) throw;
                           log_warning(logger, steal(PyUnicode_FromFormat(
                               "Chunk %R: skipping malformed media entry %zd (%U).", id.ptr(), position,
                               type_name_of(entry).ptr())));
                           continue;
                       }
                       if (!media_type.is_none()) {
                           nb::object kind = media.attr("media_type");
                           // With a filter set, entries of other types are dropped and logged only
                           // at debug level, since they are valid and merely not wanted.
                           if (!kind.equal(media_type)) {
                               log_debug(logger, steal(PyUnicode_FromFormat(
                                   "Chunk %R: Skipping media entry %zd (type=%S).", id.ptr(), position, kind.ptr())));
                               continue;
                           }
                       }
                       results.append(media);
                   }
                   return results;
               });

    cls.method({.name = "_render_context_content",
                .doc = "Returns the text that stands for one content item in context output.",
                .params = {arg("content").ann(content_t | nb::none())},
                .returns = str_t},
               [](Args &a) -> nb::object {
                   nb::handle content = a[0];
                   if (content.is_none()) return nb::str("");
                   // Bytes are never decoded; a fixed placeholder stands in for them. Any other
                   // value, a str here, is returned as it is.
                   if (PyBytes_Check(content.ptr())) return nb::str("[Binary content]");
                   return nb::borrow(content);
               });
    // Made static after definition, so the lookups through `self` in `to_context` call it with the
    // content alone.
    cls.decorate("_render_context_content", type_object(&PyStaticMethod_Type));

    cls.method({.name = "__repr__",
                .doc = "Returns a short representation built from previews of the values.",
                .params = {arg("self")},
                .returns = str_t},
               [globals](Args &a) -> nb::object {
                   nb::handle self = a[0];
                   nb::object preview = module_global(globals, "get_value_repr");
                   // Content, each extra item and the metadata are shown through `get_value_repr`
                   // previews, while `id` and `score` are formatted with `str`.
                   nb::object content_preview = preview(self.attr("content"));
                   nb::list additional_context_preview;
                   for (nb::handle item : self.attr("additional_context"))
                       additional_context_preview.append(preview(item));
                   nb::object formatted_metadata = preview(self.attr("metadata"));
                   return steal(PyUnicode_FromFormat(
                       "Chunk(id=%S, content=%S, additional_context=%S, metadata=%S, score=%S)",
                       self.attr("id").ptr(), content_preview.ptr(), additional_context_preview.ptr(),
                       formatted_metadata.ptr(), self.attr("score").ptr()));
               });
    m.attr("Chunk") = cls.build();
}
