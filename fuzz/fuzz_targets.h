// Fuzz entry points, shared by the libFuzzer targets in this folder and by the
// replay test that runs them on fixed inputs in every build.
//
// Each entry point runs one input and returns an empty string when every
// invariant held, otherwise a description of the first one that failed. Inputs
// longer than kMaxInputBytes are cut, not rejected, so a long reproducer still
// reproduces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lark::fuzz {

inline constexpr std::size_t kMaxInputBytes = 8192;
// Frames one input may drive through a decoder or an encoder.
inline constexpr int kMaxDecoderFrames = 200;
inline constexpr int kMaxEncoderFrames = 1024;
// Frames a frame-target input may drive after its starting state.
inline constexpr int kMaxFrameTargetFrames = 4;

// Decoder, structured. Byte 0 holds options: bit 0 set copies the decoder at
// frame (byte 0 >> 2), by copy construction if bit 1 is set, else by assignment,
// and checks that the copy continues alike. Then each frame is one control byte
// and its payload: bits 0-2 choose the frame (lost, size-0 record with a good or
// bad sync word, SID, 8.0, 11.8 forward, 11.8 backward, raw header), bits 3-4 a
// corruption of its bit words (none, one 0x0000 word, a mode-bit mismatch or one
// odd word, several odd words), bits 5-7 how often it repeats. At the end the
// decoder is reset and must decode the first frames as a fresh one did.
std::string run_decoder(const std::uint8_t* data, std::size_t size);

// Decoder, one step from a deep state: byte 0 picks a starting state (bits 0-4,
// one of the snapshots described at run_encoder_frame; bits 5-7 a number of lost
// frames concealed first), then up to kMaxFrameTargetFrames calls follow, coded
// as in run_decoder (their repeat bits are ignored).
std::string run_decoder_frame(const std::uint8_t* data, std::size_t size);

// Encoder with rate and DTX toggles; its records are decoded in lock-step: the
// encoder's local synthesis must equal the decoder's, frame by frame, until the
// decoder turns a frame down or the synthesis reaches full scale (only the
// decoder rescues a synthesis that overflows).
// Byte 0: bit 0 the starting DTX setting, bits 1-2 a factor on every repeat
// count (1, 4, 16, 64), bits 3-6 how many times more the rest of the input runs
// (0-15: the input loops, so a few kilobytes of speech reach the detectors'
// long horizons). Then each frame is one control byte: bits 0-1 the call (8.0,
// 8.0, 11.8, a rejected call), bits 2-4 the signal (raw PCM from the input,
// full-scale DC of either sign, alternating extremes, DC, silence, square wave,
// noise), bits 5-6 how often it repeats, bit 7 a restart with DTX flipped.
std::string run_encoder(const std::uint8_t* data, std::size_t size);

// Encoder, one step from a deep state: byte 0 picks one of twenty snapshots (an
// encoder with its lock-step decoder after 2, 40, 140, 300 or 540 frames of a
// scripted signal of background noise, voiced-like and noise bursts and a tone,
// at 8.0 or 11.8 kbit/s, DTX off or on); then control bytes as in run_encoder
// for up to kMaxFrameTargetFrames frames.
std::string run_encoder_frame(const std::uint8_t* data, std::size_t size);

// The serial-format parsers and packers, the transport form and the payload
// decoder (any bytes, any length, NULL), checked against
// models of their documented behaviour; one input runs several operations.
std::string run_parsers(const std::uint8_t* data, std::size_t size);

// The .lark file reader (format_targets.cpp). Byte 0 holds options: bit 0 puts
// a valid header in front of the rest, bits 1-2 choose the streaming window,
// bit 7 the header's DTX flag. The file is read as a streaming reader would and
// at once; every record must read as the header promises (a clean record
// rewrites to the same bytes) and both readings must agree.
std::string run_file_reader(const std::uint8_t* data, std::size_t size);

// The RTP depacketizer and the receive timeline (format_targets.cpp). Byte 0:
// bit 0 puts a valid RTP header in front of each packet (its sequence number and
// timestamp taken from the packet's first six bytes). Then packets, each a
// length byte and its bytes. An accepted plain packet must be what the
// packetizer makes of its frames; a late packet must leave the timeline alone.
std::string run_rtp_depacketizer(const std::uint8_t* data, std::size_t size);

// Decoder-fuzzer input that replays back-to-back serial records (8.0 kbit/s,
// SID or size 0) as clean frames, every loss_period-th frame (if > 0) lost.
std::vector<std::uint8_t> decoder_input_from_records(const std::vector<std::int16_t>& records,
                                                     int loss_period);

// Encoder-fuzzer input that encodes `frames` frames of pcm as raw PCM at 8.0
// kbit/s, with DTX if asked.
std::vector<std::uint8_t> encoder_input_from_pcm(const std::int16_t* pcm, int frames, bool dtx);

// Encoder-fuzzer input that runs `frames` frames of pcm with DTX, then 16
// frames each of quiet noise and silence, sixteen times over (608 frames): past
// the detectors' long horizons.
std::vector<std::uint8_t> looped_encoder_input(const std::int16_t* pcm, int frames);

// Decoder-fuzzer input that walks through the transitions between frame kinds
// (speech, long and short losses, SID, untransmitted, both 11.8 kbit/s modes,
// corrupted records), taking speech payloads from 8.0 kbit/s records.
std::vector<std::uint8_t> decoder_transitions_input(const std::vector<std::int16_t>& records);

// Encoder-fuzzer input with every generated signal, both rates, rejected calls
// and DTX restarts, and no raw PCM.
std::vector<std::uint8_t> encoder_signals_input();

// Parser-fuzzer input running every operation on up to max_frames records.
std::vector<std::uint8_t> parsers_input_from_records(const std::vector<std::int16_t>& records,
                                                     int max_frames);

// File-reader input: the records as a .lark file after a valid header, every
// loss_period-th frame (if > 0) lost.
std::vector<std::uint8_t> file_input_from_records(const std::vector<std::int16_t>& records, int loss_period);

// Depacketizer input: the records' RTP packets, frames_per_packet frames each.
std::vector<std::uint8_t> rtp_input_from_records(const std::vector<std::int16_t>& records, int frames_per_packet);

// The kernels: every fast form this CPU runs against the literal operator form,
// on inputs driven to the bounds of the fast forms. Byte 0 chooses the kernel (bits
// 0-2: dot, synthesis, residual, convolution, 8.0 kbit/s pulse block, fir, lag
// interpolation, dot for a bounded caller) and how the
// following bytes become words (bits 3-5: raw pairs, full-scale values, alternating
// extremes, words scaled to the fast forms' bound, small words); byte 1 the order
// or first length, byte 2 the block length, byte 3 the overflow flag on entry
// (bit 0); bits 1 and 2 of byte 3 both set choose the pitch searches' kernels.
std::string run_kernels(const std::uint8_t* data, std::size_t size);

// The lark tool's speech input (built with the programs, LARK_FUZZ_TOOL_TARGETS):
// byte 0 gives the headerless layout (bit 0 --raw; bits 1-2 its rate 8000,
// 16000, 11025 or 48000 Hz; bit 3 two channels; bits 4-5 16, 8, 24 or 32 bits;
// bit 6 big-endian), the rest is the input file. Whatever it holds, the input is
// refused with a message or read to its end; headerless 8 kHz mono 16-bit
// little-endian PCM must come out unchanged.
std::string run_speech_input(const std::uint8_t* data, std::size_t size);

// The lark tool's bitstream input (built with the programs): the bytes as a file,
// its form told by its first bytes (serial or packed records, .lark, RTP in
// pcap), read record by record until the end, an error or 20000 records; every
// record handed on must have a good header.
std::string run_bitstream_input(const std::uint8_t* data, std::size_t size);

// Frames the entry points have driven in this process (decoder calls, encoded
// frames, parser operations).
std::uint64_t frames_run();
// Adds n to frames_run(), for entry points defined in other files.
void count_frames(std::uint64_t n);

// For the libFuzzer targets: at exit, prints the frames run and the frames per
// second since this call ("fuzzed frames: N in T s, F frames/s").
void report_frames_at_exit();

// For the libFuzzer targets: prints a failure with the input's length and
// aborts, so that the fuzzer saves the input.
void abort_on_failure(const std::string& failure, std::size_t size);

}  // namespace lark::fuzz
