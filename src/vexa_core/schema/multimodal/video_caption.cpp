// vexa_core.schema.multimodal.video_caption: caption metadata of a video, normalised as it is validated
#include "runtime/runtime.h"

using namespace vx;

namespace {

// ---- Keyframe ----

const char *const keyframe_doc =
    "A keyframe of a video segment.\n"
    "\n"
    "Attributes:\n"
    "    time_offset (float): The time within the segment at which the keyframe occurs.\n"
    "    caption (str | None): A text description of the keyframe. Defaults to None.";

// ---- VideoSegment ----

const char *const video_segment_doc =
    "A captioned segment of a video.\n"
    "\n"
    "Attributes:\n"
    "    start_time (float | None): The start of the segment, in seconds. Defaults to None.\n"
    "    end_time (float | None): The end of the segment, in seconds. Defaults to None.\n"
    "    transcripts (list[AudioTranscript]): The transcripts of the segment. Defaults to an empty list.\n"
    "    segment_caption (list[str]): The captions of the segment. Defaults to an empty list.\n"
    "    keyframes (list[Keyframe]): The keyframes of the segment. Defaults to an empty list.";

// ---- VideoCaptionMetadata ----

const char *const video_caption_metadata_doc =
    "Caption metadata of a whole video.\n"
    "\n"
    "Attributes:\n"
    "    video_summary (str): A high-level summary of the video.\n"
    "    segments (list[VideoSegment]): The captioned segments, in the order given. Defaults to an empty list.";

// The result is true only when the comparison gives 1. `check` raises on the error result -1, so a
// failed comparison stops validation instead of counting as false.
bool compare(nb::handle a, nb::handle b, int op) { return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1; }

/// A new list of the items of `items` that `keep` accepts, in order.
template <class Keep>
nb::list kept(nb::handle items, Keep &&keep) {
    // Always builds a new list, so the input is never changed. An empty input gives an empty list.
    nb::list result;
    for (nb::handle item : items)
        if (keep(item)) result.append(item);
    return result;
}

}  // namespace

void exec_schema_multimodal_video_caption(nb::module_ &m) {
    m.doc() = "Schemas for video-caption metadata.";
    from_import(m, "pydantic", {"BaseModel", "Field", "model_validator"});
    // AudioTranscript is needed as the item type of VideoSegment's `transcripts` field.
    m.attr("AudioTranscript") = import_from("vexa_core.schema.multimodal.audio_transcript", "AudioTranscript");

    nb::object str_t = type_object(&PyUnicode_Type);
    nb::object float_t = type_object(&PyFloat_Type);
    nb::object list_t = type_object(&PyList_Type);
    nb::object base = m.attr("BaseModel"), Field = m.attr("Field");
    // This single dict is set as model_config on both Keyframe and VideoSegment. With
    // extra="allow", unknown keys are kept on the model instead of being rejected or ignored.
    nb::dict extra_allowed;
    extra_allowed["extra"] = "allow";
    // One decorator object is reused for all four validators below.
    nb::object after = m.attr("model_validator")(nb::arg("mode") = "after");
    // The int constants are created once and captured by the validators, so each comparison does
    // not build them again.
    nb::object zero = nb::int_(0), one = nb::int_(1);

    ClassBuilder keyframe("Keyframe", nb::make_tuple(base), keyframe_doc);
    keyframe.attr("model_config", extra_allowed);
    keyframe.annotate("time_offset", float_t);
    keyframe.annotate("caption", str_t | nb::none(), nb::none());
    nb::object keyframe_t = keyframe.build();
    m.attr("Keyframe") = keyframe_t;

    ClassBuilder segment("VideoSegment", nb::make_tuple(base), video_segment_doc);
    segment.attr("model_config", extra_allowed);
    segment.annotate("start_time", float_t | nb::none(), nb::none());
    segment.annotate("end_time", float_t | nb::none(), nb::none());
    segment.annotate("transcripts", list_t[m.attr("AudioTranscript")], Field(nb::arg("default_factory") = list_t));
    segment.annotate("segment_caption", list_t[str_t], Field(nb::arg("default_factory") = list_t));
    segment.annotate("keyframes", list_t[keyframe_t], Field(nb::arg("default_factory") = list_t));
    segment.method({.name = "ensure_keyframes",
                    .doc = "Drops keyframes with a negative time offset.",
                    .params = {arg("self")},
                    .returns = nb::str("VideoSegment")},
                   captures(zero), [](Args &a, nb::handle zero) -> nb::object {
                       nb::handle self = a[0];
                       // Keyframes are kept only if time_offset >= 0. For example, offsets [-0.5,
                       // 0.0, 2.0] become [0.0, 2.0]. A NaN offset fails the comparison and is
                       // dropped.
                       self.attr("keyframes") = kept(self.attr("keyframes"), [&](nb::handle keyframe) {
                           return compare(keyframe.attr("time_offset"), zero, Py_GE);
                       });
                       return nb::borrow(self);
                   });
    segment.decorate("ensure_keyframes", after);
    segment.method({.name = "ensure_transcripts",
                    .doc = "Drops transcripts with a negative time or an end before their start.",
                    .params = {arg("self")},
                    .returns = nb::str("VideoSegment")},
                   captures(zero), [](Args &a, nb::handle zero) -> nb::object {
                       nb::handle self = a[0];
                       // A transcript is kept only if both times are non-negative and the end is
                       // not before the start. For example, (1.0, 1.0) stays, while (2.0, 1.0) and
                       // (-1.0, 3.0) are dropped.
                       self.attr("transcripts") = kept(self.attr("transcripts"), [&](nb::handle transcript) {
                           nb::object start = transcript.attr("start_time"), end = transcript.attr("end_time");
                           return compare(start, zero, Py_GE) && compare(end, zero, Py_GE) &&
                                  compare(end, start, Py_GE);
                       });
                       return nb::borrow(self);
                   });
    segment.decorate("ensure_transcripts", after);
    segment.method({.name = "ensure_caption",
                    .doc = "Fills an empty caption from the keyframe captions, else from the transcript texts.",
                    .params = {arg("self")},
                    .returns = nb::str("VideoSegment")},
                   [](Args &a) -> nb::object {
                       nb::handle self = a[0];
                       // A caption list that is already non-empty is left untouched.
                       if (is_true(self.attr("segment_caption"))) return nb::borrow(self);
                       nb::list captions;
                       for (nb::handle keyframe : self.attr("keyframes")) {
                           nb::object caption = keyframe.attr("caption");
                           // None and empty-text keyframe captions are skipped. For example,
                           // captions ["a", None, ""] give ["a"].
                           if (!caption.is_none() && !caption.equal(nb::str(""))) captions.append(caption);
                       }
                       // Keyframe captions take precedence, so transcripts are used only when no
                       // keyframe has a usable caption.
                       if (captions.size() > 0) {
                           self.attr("segment_caption") = captions;
                           return nb::borrow(self);
                       }
                       nb::object transcripts = self.attr("transcripts");
                       // Transcript texts are copied as they are, empty ones included. With no
                       // transcripts either, the caption stays an empty list.
                       if (is_true(transcripts)) {
                           nb::list texts;
                           for (nb::handle transcript : transcripts) texts.append(transcript.attr("text"));
                           self.attr("segment_caption") = texts;
                       }
                       return nb::borrow(self);
                   });
    segment.decorate("ensure_caption", after);
    nb::object segment_t = segment.build();
    m.attr("VideoSegment") = segment_t;

    ClassBuilder metadata("VideoCaptionMetadata", nb::make_tuple(base), video_caption_metadata_doc);
    metadata.annotate("video_summary", str_t);
    // The segments are kept in the order given. The repair validator below depends on that order
    // to find each segment's successor.
    metadata.annotate("segments", list_t[segment_t], Field(nb::arg("default_factory") = list_t));
    metadata.method({.name = "ensure_segment_end_time_greater_than_start_time",
                     .doc = "Repairs or clears segment times whose end is not after their start.",
                     .params = {arg("self")},
                     .returns = nb::str("VideoCaptionMetadata")},
                    captures(one), [](Args &a, nb::handle one) -> nb::object {
                        nb::handle self = a[0];
                        nb::object segments = self.attr("segments");
                        // The length is read once. The loop only reassigns segment times and never
                        // changes the list's length.
                        Py_ssize_t count = (Py_ssize_t) nb::len(segments);
                        for (Py_ssize_t i = 0; i < count; ++i) {
                            nb::object segment = steal(PySequence_GetItem(segments.ptr(), i));
                            nb::object start = segment.attr("start_time"), end = segment.attr("end_time");
                            // A segment whose start and end are both set and whose end is strictly
                            // after its start needs no change.
                            if (!start.is_none() && !end.is_none() && compare(end, start, Py_GT)) continue;
                            nb::object next_start = nb::none();
                            // The next segment's start is read before that segment is itself
                            // processed. The last segment has no successor, so its next_start
                            // stays None.
                            if (i + 1 < count)
                                next_start = steal(PySequence_GetItem(segments.ptr(), i + 1)).attr("start_time");
                            // If the segment has a start and the next segment starts more than one
                            // unit later, the end is set to one unit before that next start. For
                            // example, start 10, end 5 and next start 20 give end 19.
                            if (!start.is_none() && !next_start.is_none() && compare(next_start, start + one, Py_GT)) {
                                segment.attr("end_time") = next_start - one;
                                continue;
                            }
                            // Otherwise both times are cleared. For example, a missing start, or
                            // start 10 with next start 10.5, leaves the segment with no times at
                            // all.
                            segment.attr("start_time") = nb::none();
                            segment.attr("end_time") = nb::none();
                        }
                        return nb::borrow(self);
                    });
    metadata.decorate("ensure_segment_end_time_greater_than_start_time", after);
    m.attr("VideoCaptionMetadata") = metadata.build();
}
