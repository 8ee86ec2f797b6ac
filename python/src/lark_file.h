// larkcodec.write_lark / read_lark: frames to and from the .lark file format.
#pragma once

#include "codec_objects.h"

namespace larkcodec {

// A whole .lark file: the header (with the DTX flag when `dtx`), then one record
// per frame (payload bytes, or None for a lost frame). larkcodec.Error for a
// payload of a wrong length.
py::bytes write_lark(const py::iterable& frames, bool dtx);

// The frames of a whole .lark file (None for lost or damaged ones);
// larkcodec.Error for another kind of file, a truncated or a corrupt one.
py::list read_lark(const py::bytes& data);

}  // namespace larkcodec
