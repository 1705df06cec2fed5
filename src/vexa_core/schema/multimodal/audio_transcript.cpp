// vexa_core.schema.multimodal.audio_transcript: one timed piece of transcribed speech
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- AudioTranscript ----

const char *const audio_transcript_doc =
    "A timed piece of transcribed speech.\n"
    "\n"
    "Attributes:\n"
    "    text (str): The transcribed text.\n"
    "    start_time (float): The start of the transcript, in seconds.\n"
    "    end_time (float): The end of the transcript, in seconds.\n"
    "    lang_id (str | None): The language identifier of the transcript. Defaults to None.";

}  // namespace

void exec_schema_multimodal_audio_transcript(nb::module_ &m) {
    m.doc() = "Schema for timed audio transcripts.";
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object float_t = type_object(&PyFloat_Type);

    ClassBuilder cls("AudioTranscript", nb::make_tuple(m.attr("BaseModel")), audio_transcript_doc);
    // text, start_time and end_time have no defaults, so all three are required. The two times are
    // not checked against each other here.
    cls.annotate("text", str_t);
    cls.annotate("start_time", float_t);
    cls.annotate("end_time", float_t);
    // lang_id is optional and stays None unless it is given.
    cls.annotate("lang_id", str_t | nb::none(), nb::none());
    m.attr("AudioTranscript") = cls.build();
}
