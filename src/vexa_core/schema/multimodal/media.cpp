// vexa_core.schema.multimodal.media: media assets of multimodal content and their stable identifiers
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- Media ----

const char *const media_doc =
    "A media asset of multimodal content.\n"
    "\n"
    "Attributes:\n"
    "    media_id (str): A stable identifier derived from the media type and content.\n"
    "    media_type (MediaType): The kind of media.\n"
    "    media_content (str): The media as Base64 text, a URL, or an object-storage key.\n"
    "    media_content_type (MediaContentType): Which of those forms `media_content` has.";

}  // namespace

void exec_schema_multimodal_media(nb::module_ &m) {
    m.doc() = "Schemas for media associated with multimodal content.";
    m.attr("hashlib") = import("hashlib");
    m.attr("StrEnum") = import_from("enum", "StrEnum");
    from_import(m, "pydantic", {"BaseModel", "ConfigDict", "computed_field", "model_validator"});

    m.attr("MediaType") = str_enum("MediaType",
                                   {{"AUDIO", "audio"}, {"IMAGE", "image"}, {"VIDEO", "video"}, {"YOUTUBE", "youtube"}},
                                   "Supported media types.");
    m.attr("MediaContentType") =
        str_enum("MediaContentType",
                 {{"BASE64", "base64"}, {"OBJECT_STORAGE_KEY", "object_storage_key"}, {"URL", "url"}},
                 "Supported media content sources.");

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object globals = m.attr("__dict__");
    nb::object media_id_name = interned("media_id");
    ClassBuilder cls("Media", nb::make_tuple(m.attr("BaseModel")), media_doc);
    cls.attr("model_config", m.attr("ConfigDict")(nb::arg("extra") = "allow"));
    cls.annotate("media_type", m.attr("MediaType"));
    cls.annotate("media_content", str_t);
    cls.annotate("media_content_type", m.attr("MediaContentType"));

    // A dump carries the computed "media_id"; fed back through validation it would become an extra
    // key of the same name and be written twice by the next JSON dump. The computed value is the
    // record's identifier, so the incoming one is dropped.
    cls.method({.name = "_drop_media_id",
                .doc = "Drops an incoming \"media_id\" key, which is always computed.",
                .params = {arg("cls"), arg("data").ann(import_from("typing", "Any"))},
                .returns = import_from("typing", "Any")},
               captures(media_id_name, import_from("collections.abc", "Mapping")),
               [](Args &a, nb::handle media_id_name, nb::handle mapping_t) -> nb::object {
                   nb::handle data = a[1];
                   bool mapping = PyDict_Check(data.ptr()) || check(PyObject_IsInstance(data.ptr(), mapping_t.ptr()));
                   if (!mapping || !contains(data, media_id_name))
                       return nb::borrow(data);
                   nb::dict copy = nb::borrow<nb::dict>(type_object(&PyDict_Type)(data));
                   check(PyDict_DelItem(copy.ptr(), media_id_name.ptr()));
                   return copy;
               });
    cls.decorate("_drop_media_id", m.attr("model_validator")(nb::arg("mode") = "before"));

    cls.method({.name = "media_id",
                .doc = "Returns a stable identifier derived from the media type and content.",
                .params = {arg("self")},
                .returns = str_t},
               captures(globals), [](Args &a, nb::handle globals) -> nb::object {
                   nb::handle self = a[0];
                   // "surrogatepass" leaves every valid text's bytes as UTF-8 gives them, and lets a lone
                   // surrogate, which validation accepts, hash instead of failing every later dump.
                   nb::object content = self.attr("media_content").attr("encode")("utf-8", "surrogatepass");
                   nb::object digest = module_global(globals, "hashlib").attr("sha256")(content).attr("hexdigest")();
                   nb::object prefix = steal(PySequence_GetSlice(digest.ptr(), 0, 16));
                   return steal(PyUnicode_FromFormat("%S_%U", self.attr("media_type").ptr(), prefix.ptr()));
               });
    cls.decorate("media_id", type_object(&PyProperty_Type));
    cls.decorate("media_id", m.attr("computed_field")(nb::arg("return_type") = str_t));
    m.attr("Media") = cls.build();
}
