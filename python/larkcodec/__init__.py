"""The Lark narrowband speech codec, compiled in.

Streaming :class:`Encoder` and :class:`Decoder`, the one-shot :func:`encode`,
:func:`decode` and :func:`roundtrip`, :func:`narrowband` to bring any audio to
the codec's rate, :func:`loss_mask` for seeded frame loss, :func:`write_lark`
and :func:`read_lark` for .lark files, and :mod:`larkcodec.batch` for whole
folders of audio. Samples are int16 at 8 kHz, one frame is 80 samples (10 ms);
a coded frame travels as its payload bytes (10 at 8000 bit/s, 15 at 11800,
2 for a silence descriptor, b"" when not transmitted) and a lost frame as None.
"""

from __future__ import annotations

from typing import Iterable, List, Optional

import numpy as np

from ._larkcodec import (  # noqa: F401  (re-exported)
    BITRATES,
    FRAME_SAMPLES,
    MAX_FRAME_BYTES,
    SAMPLE_RATE,
    Decoder,
    Encoder,
    Error,
    FrameInfo,
    library_version,
    loss_mask,
    narrowband,
    read_lark,
    roundtrip,
    write_lark,
)

__version__ = library_version

# Named where users find them (messages, reprs and pickles say larkcodec.Error).
for _cls in (Decoder, Encoder, Error, FrameInfo):
    _cls.__module__ = __name__
del _cls
__all__ = [
    "BITRATES",
    "FRAME_SAMPLES",
    "MAX_FRAME_BYTES",
    "SAMPLE_RATE",
    "Decoder",
    "Encoder",
    "Error",
    "FrameInfo",
    "decode",
    "encode",
    "loss_mask",
    "narrowband",
    "read_lark",
    "roundtrip",
    "write_lark",
]


def encode(pcm: np.ndarray, bitrate: int = 8000, dtx: bool = False) -> List[bytes]:
    """Codes int16 samples at 8 kHz into one payload per 10 ms frame.

    The last frame is completed with zeros. See :meth:`Encoder.encode`.
    """
    encoder = Encoder(bitrate=bitrate, dtx=dtx)
    return encoder.encode(pcm) + encoder.flush()


def decode(frames: Iterable[Optional[bytes]]) -> np.ndarray:
    """Decodes payloads (b"" untransmitted, None lost) into 80 int16 samples each.

    Raises :class:`Error` for a corrupt frame. See :meth:`Decoder.decode`.
    """
    return Decoder().decode_frames(frames)
