// The tool's containers: .lark files and RTP in pcap captures, as record sinks
// and sources beside the serial and packed forms (record_streams.h), and lark
// info over any of them.
#pragma once

#include <cstddef>
#include <memory>

#include "console.h"
#include "files.h"
#include "messages.h"
#include "options.h"
#include "record_streams.h"

namespace lark::cli {

// lark info: what a bitstream holds (duration, frames by kind and rate, bit
// rates, DTX share, lost frames, container overhead), on the console's output.
// `form` is the input's, as told by its first bytes or --format.
int run_info(const Console& console, Messages& messages, InputFile& in, BitstreamForm form);

std::unique_ptr<RecordSink> make_lark_file_sink(OutputFile& out, Messages& messages, const ContainerSettings& s);
std::unique_ptr<RecordSink> make_rtp_pcap_sink(OutputFile& out, Messages& messages, const ContainerSettings& s);
std::unique_ptr<RecordSource> make_lark_file_source(InputFile& in, Messages& messages);
std::unique_ptr<RecordSource> make_rtp_pcap_source(InputFile& in, Messages& messages);

}  // namespace lark::cli
