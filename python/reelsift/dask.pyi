from collections.abc import Iterable
from typing import Literal

import dask.bag
import dask.dataframe

from reelsift import _Path

COLUMNS: dict[str, str]

def scan_bag(inputs: _Path | Iterable[_Path], *, partition_size: int = ..., jobs: int | None = ...,
             timeout: float = ..., max_memory: int = ..., frames: bool = ...,
             keyframes: bool = ..., first_frame: bool = ...,
             verify: Literal['structure', 'payload', 'decode'] | None = ...,
             decode_threads: int = ..., catalog: None = ...) -> dask.bag.Bag: ...
def to_dataframe(bag: dask.bag.Bag) -> dask.dataframe.DataFrame: ...
