// vexa_core.schema.multimodal: the public surface of the multimodal records
#include "runtime/runtime.h"

using namespace vx;

void exec_schema_multimodal(nb::module_ &m) {
    m.doc() = "Schemas for multimodal content contracts.";
    // Importing this module imports the audio_transcript, media and video_caption modules in turn
    // and re-exposes their classes under this package.
    m.attr("AudioTranscript") = import_from("vexa_core.schema.multimodal.audio_transcript", "AudioTranscript");
    from_import(m, "vexa_core.schema.multimodal.media", {"Media", "MediaContentType", "MediaType"});
    from_import(m, "vexa_core.schema.multimodal.video_caption", {"Keyframe", "VideoCaptionMetadata", "VideoSegment"});
    // The seven names passed to set_all are exactly the ones imported above.
    set_all(m, {"AudioTranscript", "Keyframe", "Media", "MediaContentType", "MediaType", "VideoCaptionMetadata",
                "VideoSegment"});
}
