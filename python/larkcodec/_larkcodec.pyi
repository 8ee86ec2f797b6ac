"""Type hints of the compiled part of larkcodec."""

from typing import Iterable, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

Frame = Optional[Union[bytes, bytearray, memoryview]]

FRAME_SAMPLES: int
SAMPLE_RATE: int
BITRATES: Tuple[int, int]
MAX_FRAME_BYTES: int
library_version: str

class Error(Exception):
    """A corrupt frame, or a failure inside the codec library."""

class FrameInfo:
    """What the last frame coded or decoded was."""

    kind: str  # "none", "speech", "sid", "untransmitted" or "concealed"
    bitrate: int
    bytes: int
    parity_error: bool

class Encoder:
    def __init__(self, bitrate: int = 8000, dtx: bool = False) -> None: ...
    def encode(self, pcm: npt.NDArray[np.int16]) -> List[bytes]: ...
    def flush(self) -> List[bytes]: ...
    def reset(self) -> None: ...
    bitrate: int
    @property
    def dtx(self) -> bool: ...
    @property
    def pending(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def last_frame(self) -> FrameInfo: ...

class Decoder:
    def __init__(self) -> None: ...
    def decode(self, frame: Frame) -> npt.NDArray[np.int16]: ...
    def decode_frames(self, frames: Iterable[Frame]) -> npt.NDArray[np.int16]: ...
    def reset(self) -> None: ...
    @property
    def frames(self) -> int: ...
    @property
    def last_frame(self) -> FrameInfo: ...

def roundtrip(
    audio: npt.NDArray[Union[np.int16, np.float32, np.float64]],
    sample_rate: Union[int, float] = 8000,
    bitrate: int = 8000,
    dtx: bool = False,
    loss: float = 0.0,
    seed: int = 0,
    burst: float = 1.0,
) -> npt.NDArray[Union[np.int16, np.float32, np.float64]]: ...

def narrowband(
    audio: npt.NDArray[Union[np.int16, np.float32, np.float64]], sample_rate: Union[int, float] = 8000
) -> npt.NDArray[np.int16]: ...
def loss_mask(frames: int, loss: float, seed: int, burst: float = 1.0) -> npt.NDArray[np.bool_]: ...
def write_lark(frames: Iterable[Frame], dtx: bool = False) -> bytes: ...
def read_lark(data: bytes) -> List[Optional[bytes]]: ...
