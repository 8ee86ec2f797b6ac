"""Shared fixtures: the committed speech clip and the `lark` tool to compare with."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
SPEECH = REPO / "samples" / "speech.raw"


@pytest.fixture(scope="session")
def speech() -> np.ndarray:
    """8.1 s of 8 kHz speech, int16."""
    return np.fromfile(SPEECH, dtype="<i2").astype(np.int16)


@pytest.fixture(scope="session")
def lark_tool() -> Path:
    """The `lark` program of this tree: $LARK_TOOL, else the one on PATH."""
    tool = os.environ.get("LARK_TOOL") or shutil.which("lark")
    if not tool:
        pytest.skip("needs the lark program: set LARK_TOOL (the CI job builds it)")
    return Path(tool)


def run_lark(tool: Path, args, pcm: np.ndarray, tmp_path: Path) -> np.ndarray:
    """`lark roundtrip ARGS` on raw samples, returning the raw samples it wrote."""
    src, dst = tmp_path / "in.raw", tmp_path / "out.raw"
    pcm.astype("<i2").tofile(src)
    subprocess.run([str(tool), "roundtrip", "--raw", "-q", *args, str(src), str(dst)], check=True)
    return np.fromfile(dst, dtype="<i2").astype(np.int16)
