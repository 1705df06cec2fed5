// vexa_core.constants: the fixed vocabularies shared across the package
#include "runtime/runtime.h"

using namespace vx;

// Builds this module's shared vocabularies. The enum import puts IntEnum and StrEnum into the
// module's namespace before any enumeration is made from them.
void exec_constants(nb::module_ &m) {
    m.doc() = "Constants used throughout the package.";
    from_import(m, "enum", {"IntEnum", "StrEnum"});

    // Levels rise with severity from 0 to 5. The emitter drops an event whose level compares below
    // its own with `<`. So an INFO (2) event reaches an INFO emitter but is dropped by a WARN (3)
    // one.
    m.attr("EventLevel") = int_enum("EventLevel",
                                    {{"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2}, {"WARN", 3}, {"ERROR", 4}, {"FATAL", 5}},
                                    "Event levels for the event emitter.");
    m.attr("EventType") = str_enum("EventType",
                                   {{"ACTIVITY", "activity"},
                                    {"CODE", "code"},
                                    {"REFERENCE", "reference"},
                                    {"RESPONSE", "response"},
                                    {"STATUS", "status"},
                                    {"THINKING", "thinking"}},
                                   "Event types for the event emitter.");
    // A suffix is appended to an EventType value to mark a block: "thinking" plus "_start" gives
    // "thinking_start". The base handler strips these suffixes again to pick a colour.
    m.attr("EventTypeSuffix") =
        str_enum("EventTypeSuffix", {{"START", "_start"}, {"END", "_end"}}, "Suffixes for block-based event types.");
    m.attr("EventValueType") = str_enum("EventValueType",
                                        {{"AUDIO", "audio"},
                                         {"BYTES", "bytes"},
                                         {"IMAGE", "image"},
                                         {"JSON", "json"},
                                         {"TEXT", "text"},
                                         {"VIDEO", "video"}},
                                        "Value types for the event schema.");

    // A plain class with no bases holding three string attributes, not an enumeration, so its
    // names are read as class attributes and do not iterate as members.
    ClassBuilder chunk_metadata("DefaultChunkMetadata", nb::make_tuple(), "Constants for the default chunk metadata keys.");
    chunk_metadata.attr("CHUNK_ID", nb::str("chunk_id"))
        .attr("PREV_CHUNK_ID", nb::str("previous_chunk"))
        .attr("NEXT_CHUNK_ID", nb::str("next_chunk"));
    m.attr("DefaultChunkMetadata") = chunk_metadata.build();

    m.attr("LogMode") = str_enum("LogMode", {{"TEXT", "text"}, {"SIMPLE", "simple"}, {"JSON", "json"}},
                                 "Log modes supported by the logging system.");
}
