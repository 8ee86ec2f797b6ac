// lark info: reads a bitstream of any form and prints what it holds.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "container_streams.h"

namespace lark::cli {
namespace {

constexpr int kWindowFrames = 100;  // peak bit rate over 1 s

// Totals built up by add(), one record at a time, and only read by print().
struct Census {
  long frames = 0;
  long speech8k = 0;
  long speech11k8 = 0;
  long sid = 0;
  long untransmitted = 0;
  long lost = 0;
  long long bits = 0;          // coded bits of the frames
  long long payload_bytes = 0;  // the same in whole bytes, as payloads carry them
  long long peak_window_bits = 0;
  std::deque<int> window;  // bits of the last kWindowFrames frames
  long long window_bits = 0;

  // Sorts a record by its size. Size 0 alone does not mean lost: the first word must also differ
  // from SYNC_WORD, and that test has to come before the other size checks.
  void add(const SerialFrame& record) {
    ++frames;
    const int size = record.size();
    if (size == 0 && record.sync() != SYNC_WORD) {
      ++lost;
    } else if (size == kSerialSizeUntransmitted) {
      ++untransmitted;
    } else if (size == kSerialSizeSid) {
      ++sid;
    } else if (size == kSerialSize8k) {
      ++speech8k;
    } else {
      // Any size not matched above lands here, so the five counters always sum to frames.
      ++speech11k8;
    }
    bits += size;
    // Rounded up per frame, not over the total: 15 bits take 2 bytes, 80 bits take 10, a lost
    // frame takes none.
    payload_bytes += (size + 7) / 8;
    window.push_back(size);
    window_bits += size;
    // Trimmed before the peak is taken, so the peak never covers more than kWindowFrames frames;
    // the 101st frame pushes out the first.
    if (static_cast<int>(window.size()) > kWindowFrames) {
      window_bits -= window.front();
      window.pop_front();
    }
    peak_window_bits = std::max(peak_window_bits, window_bits);
  }
};

// An empty whole gives 0.0 instead of a division by zero.
double percent(long part, long whole) { return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0; }

void print(std::FILE* out, const std::string& name, const std::string& form, const Census& c,
           std::uint64_t container_bytes) {
  const double seconds = static_cast<double>(c.frames) * 0.01;
  const double kbps = seconds > 0 ? static_cast<double>(c.bits) / seconds / 1000.0 : 0.0;
  const long window = std::min<long>(c.frames, kWindowFrames);
  // Bits per millisecond equal kbit/s. An input shorter than the window is divided by its own
  // length: 4000 bits in 50 frames are 4000 / 500 = 8.0.
  const double peak = window > 0 ? static_cast<double>(c.peak_window_bits) / (static_cast<double>(window) * 10.0) : 0.0;
  // Made signed before subtracting, so a container smaller than the payload count gives a negative
  // number instead of wrapping.
  const auto overhead = static_cast<long long>(container_bytes) - c.payload_bytes;
  std::fprintf(out, "%s: %s\n", name.c_str(), form.c_str());
  std::fprintf(out, "  duration      %.2f s (%ld frames of 10 ms)\n", seconds, c.frames);
  std::fprintf(out, "  speech        %ld at 8.0 kbit/s, %ld at 11.8 kbit/s\n", c.speech8k, c.speech11k8);
  std::fprintf(out, "  silence       %ld SID, %ld untransmitted\n", c.sid, c.untransmitted);
  std::fprintf(out, "  lost          %ld (%.1f%%)\n", c.lost, percent(c.lost, c.frames));
  std::fprintf(out, "  bit rate      %.2f kbit/s average, %.2f kbit/s peak (over %.2f s)\n", kbps, peak,
               static_cast<double>(window) * 0.01);
  std::fprintf(out, "  DTX           %.1f%% of the frames (SID or untransmitted)\n",
               percent(c.sid + c.untransmitted, c.frames));
  std::fprintf(out, "  overhead      %lld bytes beside %lld payload bytes (%.1f%%; %.2f kbit/s)\n", overhead,
               c.payload_bytes,
               c.payload_bytes > 0 ? 100.0 * static_cast<double>(overhead) / static_cast<double>(c.payload_bytes) : 0.0,
               seconds > 0 ? static_cast<double>(overhead) * 8.0 / seconds / 1000.0 : 0.0);
}

}  // namespace

// Frames are numbered from 1 in messages, hence census.frames + 1. The input's position after the
// last read serves as the container's size.
int run_info(const Console& console, Messages& messages, InputFile& in, BitstreamForm form) {
  std::unique_ptr<RecordSource> source = make_record_source(form, in, messages);
  Census census;
  SerialFrame record;
  RecordSource::Next next = RecordSource::Next::kEnd;
  while ((next = source->next(record, census.frames + 1)) == RecordSource::Next::kRecord) census.add(record);
  // With no frame counted there is nothing to print; after later damage the totals so far are
  // still shown, and the status is 2.
  if (census.frames == 0 && next == RecordSource::Next::kError) return 2;
  // Asked only after the loop, as sources gather what about() tells while reading.
  std::string about = source->about();
  if (about.empty()) about = std::string(form_name(form)) + " records";
  print(console.out, in.name(), about, census, in.position());
  if (next == RecordSource::Next::kError) messages.say("%s: the frames after the damage are not counted", in.name().c_str());
  return next == RecordSource::Next::kError ? 2 : 0;
}

}  // namespace lark::cli
