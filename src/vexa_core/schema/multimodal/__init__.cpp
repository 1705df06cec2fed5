// vexa_core.schema.multimodal: the public surface of the multimodal records
#include "runtime/runtime.h"

using namespace vx;

void exec_schema_multimodal(nb::module_ &m) {
    m.doc() = "Schemas for multimodal content contracts.";
    m.attr("AudioTranscript") = import_from("vexa_core.schema.multimodal.audio_transcript", "AudioTranscript");
    nb::module_ media = import("vexa_core.schema.multimodal.media");
    for (const char *name : {"Media", "MediaContentType", "MediaType"}) m.attr(name) = media.attr(name);
    nb::module_ video_caption = import("vexa_core.schema.multimodal.video_caption");
    for (const char *name : {"Keyframe", "VideoCaptionMetadata", "VideoSegment"})
        m.attr(name) = video_caption.attr(name);
    nb::list all;
    for (const char *name : {"AudioTranscript", "Keyframe", "Media", "MediaContentType", "MediaType",
                             "VideoCaptionMetadata", "VideoSegment"})
        all.append(name);
    m.attr("__all__") = all;
}
