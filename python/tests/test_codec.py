"""The codec objects and functions: equal to the `lark` tool, picklable, thread-safe, strict."""

import copy
import pickle
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import larkcodec
from conftest import run_lark

# (bitrate, dtx, loss, seed): both rates, DTX off and on, with and without loss.
CONDITIONS = [
    (8000, False, 0.0, 0),
    (11800, False, 0.0, 0),
    (8000, True, 0.1, 7),
    (11800, True, 0.3, 12345),
]


def loss_pattern(p: float, seed: int, frames: int) -> list:
    """The frames `lark roundtrip --loss P --seed S` drops (splitmix64, one draw per frame)."""
    mask, state, m = [], seed, (1 << 64) - 1
    for _ in range(frames):
        if p <= 0:
            mask.append(False)
            continue
        state = (state + 0x9E3779B97F4A7C15) & m
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
        z ^= z >> 31
        mask.append((z >> 11) * 2.0**-53 < p)
    return mask


def tool_args(bitrate, dtx, loss, seed):
    return ["--rate", "8.0" if bitrate == 8000 else "11.8", "--loss", f"{loss * 100:g}", "--seed", str(seed)] + (
        ["--dtx"] if dtx else [])


def stream_roundtrip(pcm, bitrate, dtx, loss, seed, chunk_sizes):
    """Encoder fed in uneven chunks, frames dropped by the loss pattern, Decoder frame by frame."""
    enc, dec = larkcodec.Encoder(bitrate=bitrate, dtx=dtx), larkcodec.Decoder()
    frames, at, sizes = [], 0, iter(chunk_sizes * (len(pcm) // sum(chunk_sizes) + 1))
    while at < len(pcm):
        n = next(sizes)
        frames += enc.encode(pcm[at:at + n])
        at += n
    frames += enc.flush()
    lost = loss_pattern(loss, seed, len(frames))
    out = np.concatenate([dec.decode(None if drop else f) for f, drop in zip(frames, lost)])
    return frames, out[:len(pcm)]


@pytest.mark.parametrize("bitrate,dtx,loss,seed", CONDITIONS)
def test_streaming_one_shot_and_tool_agree(speech, lark_tool, tmp_path, bitrate, dtx, loss, seed):
    frames, streamed = stream_roundtrip(speech, bitrate, dtx, loss, seed, [1, 79, 80, 333, 7, 0, 160])
    assert frames == larkcodec.encode(speech, bitrate=bitrate, dtx=dtx)
    # The tool's packed form is a frame-type byte before each payload.
    packed = tmp_path / "packed"
    speech.astype("<i2").tofile(tmp_path / "in.raw")
    subprocess.run([str(lark_tool), "encode", "--raw", "-q", "--format", "packed",
                    *tool_args(bitrate, dtx, 0, 1)[:2], *(["--dtx"] if dtx else []),
                    str(tmp_path / "in.raw"), str(packed)], check=True)
    assert b"".join(bytes([{0: 0, 2: 1, 10: 3, 15: 4}[len(f)]]) + f for f in frames) == packed.read_bytes()

    one_shot = larkcodec.roundtrip(speech, bitrate=bitrate, dtx=dtx, loss=loss, seed=seed)
    tool = run_lark(lark_tool, tool_args(bitrate, dtx, loss, seed), speech, tmp_path)
    assert np.array_equal(one_shot, tool)
    assert np.array_equal(streamed, tool)
    if loss == 0:
        assert np.array_equal(larkcodec.decode(frames)[:len(speech)], tool)


@pytest.mark.parametrize("rate", [16000, 44100])
def test_roundtrip_at_other_rates_equals_the_tool(speech, lark_tool, tmp_path, rate):
    # The same resampler on either side: a 16-bit mono WAV at `rate`, written back at `rate`.
    soundfile = pytest.importorskip("soundfile")
    t = np.arange(len(speech) * rate // 8000) * 8000 / rate
    wide = np.interp(t, np.arange(len(speech)), speech).astype(np.int16)
    soundfile.write(tmp_path / "in.wav", wide, rate, subtype="PCM_16")
    subprocess.run([str(lark_tool), "roundtrip", "-q", "--dtx", "--loss", "5", "--seed", "3", "--output-rate",
                    str(rate), str(tmp_path / "in.wav"), str(tmp_path / "out.wav")], check=True)
    tool, tool_rate = soundfile.read(tmp_path / "out.wav", dtype="int16")
    ours = larkcodec.roundtrip(wide, sample_rate=rate, dtx=True, loss=0.05, seed=3)
    assert tool_rate == rate and np.array_equal(ours, tool[:len(wide)])


@pytest.mark.parametrize("rate,channels", [(16000, 2), (44100, 1)])
def test_narrowband_codes_as_the_tool_reads_its_input(speech, lark_tool, tmp_path, rate, channels):
    soundfile = pytest.importorskip("soundfile")
    t = np.arange(len(speech) * rate // 8000) * 8000 / rate
    wide = np.interp(t, np.arange(len(speech)), speech).astype(np.int16)
    audio = np.stack([wide, wide[::-1] // 3], axis=1)[:, :channels].copy()
    soundfile.write(tmp_path / "in.wav", audio, rate, subtype="PCM_16")
    packed = tmp_path / "out.packed"
    subprocess.run([str(lark_tool), "encode", "-q", "--format", "packed", str(tmp_path / "in.wav"), str(packed)],
                   check=True)
    frames = larkcodec.encode(larkcodec.narrowband(audio, rate))
    assert b"".join(bytes([3]) + f for f in frames) == packed.read_bytes()


def test_lark_files_keep_every_frame_and_report_damage(speech):
    frames = larkcodec.encode(np.concatenate([speech[:8000], np.zeros(4000, np.int16)]), bitrate=11800, dtx=True)
    lost = larkcodec.loss_mask(len(frames), 0.2, 9)
    assert list(lost) == loss_pattern(0.2, 9, len(frames))
    sent = [None if drop else f for f, drop in zip(frames, lost)]
    assert len(sent[0]) == 15
    data = larkcodec.write_lark(sent, dtx=True)
    assert larkcodec.read_lark(data) == sent
    # A payload hit in the file reads as a lost frame; the timeline stays.
    first_speech = 16 + 1  # the header, then the first record's table-of-contents byte
    hit = bytearray(data)
    hit[first_speech + 3] ^= 0x10
    damaged = larkcodec.read_lark(bytes(hit))
    assert len(damaged) == len(sent) and damaged[0] is None and damaged[1:] == sent[1:]
    with pytest.raises(larkcodec.Error, match="after 1 whole frames"):
        larkcodec.read_lark(data[:16 + 16 + 5])
    with pytest.raises(larkcodec.Error, match="not a readable .lark file"):
        larkcodec.read_lark(b"RIFF" + data[4:])
    with pytest.raises(larkcodec.Error, match="frame 2"):
        larkcodec.write_lark([frames[0], b"\x00" * 11])


def test_losses_in_bursts_keep_their_share(speech):
    mask = larkcodec.loss_mask(40000, 0.2, 5, burst=4)
    runs = np.diff(np.flatnonzero(np.diff(np.concatenate([[0], mask.astype(int), [0]]))))[::2]
    assert abs(mask.mean() - 0.2) < 0.02 and abs(runs.mean() - 4) < 0.4
    assert np.array_equal(larkcodec.loss_mask(500, 0.2, 5, burst=1), larkcodec.loss_mask(500, 0.2, 5))
    # roundtrip() draws the same pattern: decoding with the mask gives its output.
    frames = larkcodec.encode(speech, dtx=True)
    lost = larkcodec.loss_mask(len(frames), 0.3, 8, burst=3)
    received = [None if drop else f for f, drop in zip(frames, lost)]
    assert np.array_equal(larkcodec.decode(received)[:len(speech)],
                          larkcodec.roundtrip(speech, dtx=True, loss=0.3, seed=8, burst=3))


def test_dtx_sends_silence_descriptors_and_nothing(speech):
    pcm = np.concatenate([speech[:8000], np.zeros(16000, np.int16), speech[:8000]])
    frames = larkcodec.encode(pcm, dtx=True)
    lengths = {len(f) for f in frames}
    assert lengths == {0, 2, 10}
    assert len(frames) == len(pcm) // 80


def test_lost_and_untransmitted_frames_decode_to_whole_frames(speech):
    frames = larkcodec.encode(np.concatenate([speech[:4000], np.zeros(8000, np.int16)]), dtx=True)
    assert b"" in frames
    # A lost frame on a fresh decoder, losses in speech and in comfort noise, memoryview payloads.
    stream = [None] + [None if i % 5 == 2 else memoryview(f) for i, f in enumerate(frames)]
    out = larkcodec.decode(stream)
    assert out.dtype == np.int16 and out.shape == (80 * len(stream),)
    assert np.any(out[-4000:] != 0)  # comfort noise, not silence
    # What each frame was, as the encoder sent it and as the decoder made it.
    enc, dec = larkcodec.Encoder(dtx=True), larkcodec.Decoder()
    assert enc.last_frame.kind == dec.last_frame.kind == "none"
    pcm, kinds = np.concatenate([speech[:4000], np.zeros(8000, np.int16)]), set()
    for i in range(len(pcm) // 80):
        (frame,) = enc.encode(pcm[i * 80:(i + 1) * 80])
        lost = i % 5 == 2
        dec.decode(None if lost else frame)
        sent, made = enc.last_frame, dec.last_frame
        assert sent.bytes == len(frame) and sent.kind == {0: "untransmitted", 2: "sid", 10: "speech"}[len(frame)]
        assert made.kind == ("concealed" if lost else sent.kind) and not made.parity_error
        kinds.add(made.kind)
    assert kinds == {"speech", "sid", "untransmitted", "concealed"}


def test_corrupt_frame_raises_and_leaves_the_decoder_as_it_was(speech):
    frames = larkcodec.encode(speech[:8000])
    dec = larkcodec.Decoder()
    dec.decode_frames(frames[:20])
    twin = copy.deepcopy(dec)
    for bad in (b"\x00" * 3, b"\x00" * 16, b"\x01"):
        with pytest.raises(larkcodec.Error, match=f"{len(bad)} bytes"):
            dec.decode(bad)
    with pytest.raises(larkcodec.Error, match="frame 3"):
        dec.decode_frames(frames[20:22] + [b"\x00" * 11] + frames[22:])
    assert dec.frames == 20
    assert np.array_equal(dec.decode_frames(frames[20:]), twin.decode_frames(frames[20:]))


@pytest.mark.parametrize("bitrate,dtx", [(8000, False), (11800, True)])
def test_pickled_mid_stream_continues_as_the_original(speech, bitrate, dtx):
    enc, dec = larkcodec.Encoder(bitrate=bitrate, dtx=dtx), larkcodec.Decoder()
    first = enc.encode(speech[:20037])
    dec.decode_frames(first)
    assert enc.pending == 20037 % 80
    enc2, dec2 = pickle.loads(pickle.dumps(enc)), pickle.loads(pickle.dumps(dec))
    assert (enc2.bitrate, enc2.dtx, enc2.pending, enc2.frames) == (bitrate, dtx, enc.pending, enc.frames)
    rest = speech[20037:]
    a, b = enc.encode(rest) + enc.flush(), enc2.encode(rest) + enc2.flush()
    assert a == b
    lost = [None if i % 7 == 0 else f for i, f in enumerate(a)]
    assert np.array_equal(dec.decode_frames(lost), dec2.decode_frames(lost))


def test_reset_returns_to_the_fresh_state(speech):
    enc, dec = larkcodec.Encoder(dtx=True), larkcodec.Decoder()
    dec.decode_frames(enc.encode(speech[:12345]))
    enc.reset()
    dec.reset()
    assert (enc.pending, enc.frames, dec.frames, enc.last_frame.kind) == (0, 0, 0, "none")
    frames = enc.encode(speech[:8000])
    assert frames == larkcodec.encode(speech[:8000], dtx=True)
    assert np.array_equal(dec.decode_frames(frames), larkcodec.decode(frames))


def test_pickle_from_another_library_version_is_refused():
    state = larkcodec.Encoder().__getstate__()
    forged = (state[0], "0.0.0-other") + tuple(state[2:])
    with pytest.raises(ValueError, match="version"):
        larkcodec.Encoder.__new__(larkcodec.Encoder).__setstate__(forged)
    truncated = tuple(state[:5]) + (state[5][:-1], state[6])
    with pytest.raises(ValueError, match="corrupt"):
        larkcodec.Encoder.__new__(larkcodec.Encoder).__setstate__(truncated)


def test_bitrate_may_change_between_frames(speech):
    enc = larkcodec.Encoder()
    frames = enc.encode(speech[:800])
    enc.bitrate = 11800
    frames += enc.encode(speech[800:1600])
    assert [len(f) for f in frames] == [10] * 10 + [15] * 10


def delay_and_correlation(out, ref):
    """The lag (in samples) at which `out` best matches `ref`, and their correlation there."""
    out, ref = np.asarray(out, float), np.asarray(ref, float)
    body = slice(200, len(ref) - 200)
    lags = range(0, 160)
    best = max(lags, key=lambda k: np.dot(out[body.start + k:body.stop + k], ref[body]))
    return best, np.corrcoef(out[body.start + best:body.stop + best], ref[body])[0, 1]


def test_roundtrip_of_other_rates_and_types_keeps_shape_dtype_and_speech(speech):
    # 8 kHz float input is the int16 path scaled: no hidden gain or offset.
    ref = larkcodec.roundtrip(speech)
    assert np.array_equal(larkcodec.roundtrip(speech / 32768.0) * 32768.0, ref)
    assert np.array_equal(larkcodec.roundtrip((speech / 32768.0).astype(np.float32)) * 32768.0, ref)
    # Speech at 16 kHz (band-limited by construction) comes back close to itself, 5 ms late
    # (the codec's delay; the resamplers add none).
    t = np.arange(2 * len(speech)) / 2
    wide = (np.interp(t, np.arange(len(speech)), speech) / 32768.0).astype(np.float32)
    out = larkcodec.roundtrip(wide, sample_rate=16000)
    assert out.dtype == np.float32 and out.shape == wide.shape
    lag, correlation = delay_and_correlation(out, wide)
    assert delay_and_correlation(ref, speech)[0] == 40 and abs(lag - 80) <= 1
    assert correlation > 0.8
    # Stereo at 44.1 kHz, a length that is no whole number of frames: each channel on its own.
    stereo = np.ascontiguousarray(np.stack([wide[:22053], wide[5000:27053]], axis=1).astype(np.float64))
    both = larkcodec.roundtrip(stereo, sample_rate=44100, loss=0.2, seed=3)
    assert both.shape == stereo.shape and both.dtype == np.float64
    for ch in range(2):
        mono = larkcodec.roundtrip(np.ascontiguousarray(stereo[:, ch]), sample_rate=44100, loss=0.2, seed=3)
        assert np.array_equal(both[:, ch], mono)
    assert larkcodec.roundtrip(np.zeros(0, np.int16)).shape == (0,)


def test_four_threads_give_the_serial_results(speech):
    tasks = [(speech[i * 4000:(i + 3) * 4000], b, d, l, s) for i, (b, d, l, s) in enumerate(CONDITIONS * 3)]

    def work(task):
        pcm, bitrate, dtx, loss, seed = task
        frames, streamed = stream_roundtrip(pcm, bitrate, dtx, loss, seed, [100, 37])
        return frames, streamed, larkcodec.roundtrip(pcm, bitrate=bitrate, dtx=dtx, loss=loss, seed=seed)

    serial = [work(t) for t in tasks]
    with ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(work, tasks))
    for (f1, s1, r1), (f2, s2, r2) in zip(serial, threaded):
        assert f1 == f2 and np.array_equal(s1, s2) and np.array_equal(r1, r2)


def test_one_encoder_shared_by_threads_stays_consistent(speech):
    # Calls on one object are serialised: every frame is coded once, none torn.
    enc = larkcodec.Encoder()
    chunks = [speech[i:i + 800] for i in range(0, 64000, 800)]
    with ThreadPoolExecutor(4) as pool:
        counts = list(pool.map(lambda c: len(enc.encode(c)), chunks))
    assert sum(counts) == enc.frames == 800


A = np.zeros(800, np.int16)
F = np.zeros(800, np.float32)
BAD_CALLS = [
    ("bitrate", lambda: larkcodec.Encoder(bitrate=9600), ValueError, "8000 or 11800"),
    ("bitrate set", lambda: setattr(larkcodec.Encoder(), "bitrate", 12000), ValueError, "8000 or 11800"),
    ("encode float", lambda: larkcodec.Encoder().encode(F), ValueError, "int16"),
    ("encode int32", lambda: larkcodec.encode(A.astype(np.int32)), ValueError, "int16"),
    ("encode big-endian", lambda: larkcodec.encode(A.astype(">i2")), ValueError, "int16"),
    ("encode strided", lambda: larkcodec.encode(A[::2]), ValueError, "contiguous"),
    ("encode 2-D", lambda: larkcodec.encode(A.reshape(2, 400)), ValueError, "one-dimensional"),
    ("encode list", lambda: larkcodec.encode([0] * 80), TypeError, "numpy array"),
    ("decode int", lambda: larkcodec.Decoder().decode(10), TypeError, "bytes"),
    ("roundtrip dtype", lambda: larkcodec.roundtrip(A.astype(np.int32)), ValueError, "int16, float32 or float64"),
    ("roundtrip strided", lambda: larkcodec.roundtrip(F[::2]), ValueError, "contiguous"),
    ("roundtrip channels", lambda: larkcodec.roundtrip(np.asfortranarray(np.zeros((80, 2)))), ValueError, "contiguous"),
    ("roundtrip 3-D", lambda: larkcodec.roundtrip(np.zeros((8, 8, 8))), ValueError, "shape"),
    ("rate zero", lambda: larkcodec.roundtrip(F, sample_rate=0), ValueError, "sample_rate"),
    ("rate negative", lambda: larkcodec.roundtrip(F, sample_rate=-16000), ValueError, "sample_rate"),
    ("rate fraction", lambda: larkcodec.roundtrip(F, sample_rate=16000.5), ValueError, "sample_rate"),
    ("rate huge", lambda: larkcodec.roundtrip(F, sample_rate=10**30), ValueError, "sample_rate"),
    ("rate text", lambda: larkcodec.roundtrip(F, sample_rate="16000"), TypeError, "sample_rate"),
    ("loss negative", lambda: larkcodec.roundtrip(F, loss=-0.1), ValueError, "loss"),
    ("loss above one", lambda: larkcodec.roundtrip(F, loss=5.0), ValueError, "loss"),
    ("loss nan", lambda: larkcodec.roundtrip(F, loss=float("nan")), ValueError, "loss"),
    ("seed negative", lambda: larkcodec.roundtrip(F, seed=-1), ValueError, "seed"),
    ("burst short", lambda: larkcodec.roundtrip(F, loss=0.1, burst=0.5), ValueError, "burst"),
    ("burst too rare", lambda: larkcodec.loss_mask(10, 0.9, 1, burst=2), ValueError, "cannot come in bursts"),
    ("seed too big", lambda: larkcodec.roundtrip(F, seed=2**64), ValueError, "seed"),
    ("samples nan", lambda: larkcodec.roundtrip(np.full(80, np.nan)), ValueError, "NaN"),
]


@pytest.mark.parametrize("call,error,match", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_are_refused_with_a_reason(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_accepted_argument_forms():
    larkcodec.roundtrip(F, sample_rate=np.int64(16000), seed=np.uint64(2**64 - 1))
    larkcodec.roundtrip(F, sample_rate=16000.0, loss=1)
    assert larkcodec.Error is not ValueError and issubclass(larkcodec.Error, Exception)
