"""Column figures beside pyarrow.compute, polars and pandas in one run, each printed with its goal.

Usage: .venv/bin/python bench/engine.py [--device opencl|vulkan] [--rounds 7] [--cpus 2] [--only small,large]
(bash bench/setup.sh first installs polars into .venv.)

Groups of figures:
- small: the fixed cost of one call. `Column.sum`, `min` and `max` on 32 rows, `fill_null` enqueued
  on a `vg.Queue` (the queue is synchronised once at the end of each round, so its cost is shared
  by the round's calls), `count()` and `null_count`. The goal is our time per call in
  microseconds; the anchors' times are printed beside it.
- large: 1.6e7 rows of int64 and of float32 with 10% nulls: sum, min, max, fill_null, filter (a bool
  Column mask keeping about half), coalesce (two columns), take (as many random indices as rows)
  and cumulative_sum (skip_nulls=True, the running sum polars computes). Ratios against polars and
  pyarrow.compute on the same data.
- groupby: group_by and join of 1.6e7 rows beside pyarrow, polars and DuckDB (bench/engine_grouping.py).
- expressions (bench/engine_expressions.py): a fused filter and select over int64/float64 columns
  against polars' lazy API and pyarrow, add of two float64 columns, and a repeated filter with a
  new scalar on 32 rows (our time per call).
- pipeline: the README's pipeline, `Column.from_pandas` of a nullable Int64 Series, `fill_null(0)`,
  `cumulative_sum()` and `to_pandas()`, against the same in pandas (`fillna(0).cumsum()`).

Every call without `queue=` is complete when it returns, so a round of ours needs no sync. Each
participant of a figure (ours and every anchor) makes as many calls per round as fill about
ROUND_SECONDS (one call for the large figures), calibrated on its warm-up; times are per call. The
rounds of one figure rotate the order of ours and the anchors. A figure prints the median, the
fastest and the slowest round of each participant; ratio = anchor median / our median, so above 1
means this project is ahead. Before timing, each figure compares our result with pyarrow's once
and says WRONG RESULT where they differ.

`--cpus N` pins the process to its first N allowed CPUs and tells the drivers and anchors to start
N worker threads (PoCL, lavapipe, polars and Arrow would otherwise count the machine's cores); as
in bench/figures.py, PoCL's workers are pinned one to a CPU when the chosen CPUs are the machine's
first ones.

To add figures: write a builder taking the `Setting` and returning `Figure`s, and list it in
GROUPS.
"""

from __future__ import annotations

import argparse
import os

from cpus import pin_to_cpus

# NumPy is an anchor's substrate: measure it with its own threading defaults. These must be gone
# before NumPy (and its OpenBLAS) is loaded.
for _name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(_name, None)

GROUP_NAMES = ("small", "large", "pipeline", "groupby", "convert", "expressions")


def parse_options() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--device", choices=("opencl", "vulkan"), default="opencl")
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds per participant of each figure")
    parser.add_argument("--cpus", type=int, default=0, help="run on this many CPUs only (default: all allowed)")
    parser.add_argument("--only", default="", help=f"comma-separated groups: {','.join(GROUP_NAMES)}")
    options = parser.parse_args()
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")
    chosen = set(options.only.split(",")) if options.only else set(GROUP_NAMES)
    if not chosen <= set(GROUP_NAMES):
        parser.error(f"unknown groups: {', '.join(sorted(chosen - set(GROUP_NAMES)))}")
    options.groups = chosen
    # Arrow sizes its CPU pool from OMP_NUM_THREADS.
    pin_to_cpus(parser, options.cpus, ("POLARS_MAX_THREADS", "OMP_NUM_THREADS"))
    return options


# Before NumPy, the anchors and the device drivers start their threads.
OPTIONS = parse_options() if __name__ == "__main__" else None

import statistics  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from functools import partial  # noqa: E402
from typing import Any  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import vorentil_gpu as vg  # noqa: E402

import engine_expressions  # noqa: E402
import engine_grouping  # noqa: E402
import engine_tables  # noqa: E402

# A round of a participant lasts about this long (many calls of a small figure, one of a large).
ROUND_SECONDS = 0.02
MAX_CALLS_PER_ROUND = 20_000
# Pause before every timed round, so that worker threads still spinning from the previous one (the
# anchors' thread pools) do not take the CPUs from the next.
SETTLE_SECONDS = 0.02
SMALL_ROWS = 32
LARGE_ROWS = 16_000_000
PIPELINE_ROWS = (10_000, 1_000_000)
NULL_FRACTION = 0.1
PER_CALL = "per call"  # a goal on our own time per call, in microseconds, rather than a ratio


@dataclass
class Goal:
    against: str  # an anchor's name, or PER_CALL
    value: float  # the ratio to reach (anchor time / ours), or the most microseconds per call of ours


@dataclass
class Figure:
    name: str
    ours: Callable[[], object]  # one call
    anchors: dict[str, Callable[[], object]]  # anchor name -> the same call by the anchor
    goals: list[Goal]
    # Run at the end of each of our rounds, inside its time (a queue's sync).
    finish: Callable[[], None] = lambda: None
    # Whether our result equals the anchor's, checked once before timing.
    check: Callable[[], bool] | None = None


@dataclass
class Setting:
    device: vg.Device
    rng: np.random.Generator
    queue: vg.Queue = field(init=False)

    def __post_init__(self) -> None:
        self.queue = vg.Queue(self.device)


@dataclass
class Rounds:
    calls: int  # calls per round
    seconds: list[float]  # per call, one entry per round

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


# ---- measuring --------------------------------------------------------------------------------------


def calls_per_round(call: Callable[[], object], finish: Callable[[], None]) -> int:
    """Warms `call` up (programs built, allocator warmed) and returns how many calls fill a round."""
    call()
    finish()
    start = time.perf_counter()
    call()
    finish()
    once = time.perf_counter() - start
    return max(1, min(MAX_CALLS_PER_ROUND, round(ROUND_SECONDS / max(once, 1e-9))))


def one_round(call: Callable[[], object], finish: Callable[[], None], calls: int) -> float:
    time.sleep(SETTLE_SECONDS)
    start = time.perf_counter()
    for _ in range(calls):
        call()
    finish()
    return (time.perf_counter() - start) / calls


def measure(figure: Figure, rounds: int) -> dict[str, Rounds]:
    """Per-call round times of ours ("ours") and of every anchor, the order rotating by round."""
    participants = {"ours": (figure.ours, figure.finish)}
    participants.update({name: (call, lambda: None) for name, call in figure.anchors.items()})
    results = {name: Rounds(calls_per_round(call, finish), []) for name, (call, finish) in participants.items()}
    names = list(participants)
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            call, finish = participants[name]
            results[name].seconds.append(one_round(call, finish, results[name].calls))
    return results


# ---- printing ---------------------------------------------------------------------------------------


def duration(seconds: float) -> str:
    return f"{seconds * 1e6:.2f}us" if seconds < 1e-3 else f"{seconds * 1e3:.2f}ms"


HEADER = (f"{'figure':<46} {'who':<8} {'calls':>6} {'median':>10} {'min':>10} {'max':>10} {'ratio':>6} "
          f"{'goal':>8}")


def report(figure: Figure, results: dict[str, Rounds], correct: bool | None) -> tuple[int, int]:
    """Prints the figure's lines; returns the goals met and missed."""
    met = missed = 0
    ours = results["ours"]
    per_call_goals = [goal for goal in figure.goals if goal.against == PER_CALL]
    ratio_goals = {goal.against: goal.value for goal in figure.goals if goal.against != PER_CALL}

    def verdict(reached: bool) -> str:
        nonlocal met, missed
        met += reached
        missed += not reached
        return "  met" if reached else "  MISSED"

    def line(label: str, who: str, rounds: Rounds, ratio: str, goal: str, note: str) -> None:
        seconds = rounds.seconds
        print(f"{label:<46} {who:<8} {rounds.calls:>6} {duration(rounds.median):>10} {duration(min(seconds)):>10} "
              f"{duration(max(seconds)):>10} {ratio:>6} {goal:>8}{note}")

    goal_text, note = "", ""
    for goal in per_call_goals:
        goal_text = f"<={goal.value:g}us"
        note = verdict(ours.median * 1e6 <= goal.value)
    if correct is False:
        note += "  WRONG RESULT"
    line(figure.name, "ours", ours, "", goal_text, note)
    for name in figure.anchors:
        ratio = results[name].median / ours.median
        target = ratio_goals.get(name)
        line("", name, results[name], f"{ratio:.2f}", "-" if target is None else f">={target:.1f}",
             "" if target is None else verdict(ratio >= target))
    return met, missed


# ---- data and comparisons ---------------------------------------------------------------------------


def nullable_array(rng: np.random.Generator, type_name: str, rows: int) -> pa.Array:
    values: np.ndarray
    if type_name == "float32":
        values = rng.standard_normal(rows, dtype=np.float32)
    else:
        values = rng.integers(-1000, 1000, rows, dtype=np.int64)
    return pa.array(values, mask=rng.random(rows) < NULL_FRACTION)


def same_scalar(ours: Any, expected: Any) -> bool:
    value = expected.as_py()
    if isinstance(value, float):
        return isinstance(ours, float) and bool(np.isclose(ours, value, rtol=1e-9, atol=1e-9))
    return ours == value


def same_column(ours: Any, expected: Any, summed: bool = False) -> bool:
    """Our rows equal pyarrow's: exactly, or for running float sums, to the rounding of float32
    additions made in another order."""
    got = ours.to_arrow()
    if not summed or not pa.types.is_floating(expected.type):
        return got.equals(expected)
    if got.is_null().to_numpy(zero_copy_only=False).tolist() != expected.is_null().to_numpy(
            zero_copy_only=False).tolist():
        return False
    return bool(np.allclose(got.fill_null(0).to_numpy(), expected.fill_null(0).to_numpy(), rtol=1e-5,
                            atol=1e-6 * max(1, len(expected))))


def agree(ours: Callable[[], Any], anchor: Callable[[], Any], same: Callable[[Any, Any], bool]) -> bool:
    return same(ours(), anchor())


# ---- figures ----------------------------------------------------------------------------------------


def small_call_figures(setting: Setting, type_name: str) -> list[Figure]:
    array = nullable_array(setting.rng, type_name, SMALL_ROWS)
    column = vg.Column.from_arrow(array, device=setting.device)
    series = pl.Series(array)
    label = f"{type_name}, {SMALL_ROWS} rows"
    figures = []
    for method in ("sum", "min", "max"):
        anchor = getattr(pc, method)
        figures.append(Figure(
            f"{method} {label}", getattr(column, method),
            {"pyarrow": partial(anchor, array), "polars": getattr(series, method)}, [Goal(PER_CALL, 25)],
            check=partial(agree, getattr(column, method), partial(anchor, array), same_scalar)))
    queue = setting.queue
    figures.append(Figure(
        f"fill_null {label}, on a Queue", lambda: column.fill_null(0, queue=queue),
        {"pyarrow": lambda: pc.fill_null(array, 0), "polars": lambda: series.fill_null(0)},
        [Goal(PER_CALL, 10)], finish=queue.sync,
        check=lambda: same_column(column.fill_null(0), pc.fill_null(array, 0))))
    return figures


def count_figures(setting: Setting, rows: int) -> list[Figure]:
    """count() and null_count, whose answers the column may know without looking at its rows."""
    array = nullable_array(setting.rng, "int64", rows)
    column = vg.Column.from_arrow(array, device=setting.device)
    series = pl.Series(array)
    return [
        Figure(f"count() int64, {rows:.3g} rows", column.count,
               {"pyarrow": lambda: pc.count(array), "polars": series.count}, [Goal(PER_CALL, 2)],
               check=lambda: same_scalar(column.count(), pc.count(array))),
        Figure(f"null_count int64, {rows:.3g} rows", lambda: column.null_count,
               {"pyarrow": lambda: array.null_count, "polars": series.null_count}, [Goal(PER_CALL, 2)],
               check=lambda: column.null_count == array.null_count),
    ]


def large_figures_of(setting: Setting, type_name: str) -> list[Figure]:
    rng, device, rows = setting.rng, setting.device, LARGE_ROWS
    array, other = nullable_array(rng, type_name, rows), nullable_array(rng, type_name, rows)
    mask = pa.array(rng.random(rows) < 0.5)
    indices = pa.array(rng.integers(0, rows, rows, dtype=np.int64))
    column, other_column = vg.Column.from_arrow(array, device=device), vg.Column.from_arrow(other, device=device)
    mask_column, index_column = vg.Column.from_arrow(mask, device=device), vg.Column.from_arrow(indices, device=device)
    series, other_series = pl.Series("a", array), pl.Series("b", other)
    mask_series, index_series = pl.Series(mask), pl.Series(indices)
    frame = pl.DataFrame([series, other_series])
    # take and cumulative_sum are ahead of polars already: for them the polars goal is to stay ahead.
    ratio_goals = [Goal("polars", 1.0), Goal("pyarrow", 1.5)]

    # name -> (ours, polars, pyarrow, compare our result with pyarrow's)
    cases: dict[str, tuple[Callable[[], Any], Callable[[], Any], Callable[[], Any], Callable[[Any, Any], bool]]] = {
        "sum": (column.sum, series.sum, lambda: pc.sum(array), same_scalar),
        "min": (column.min, series.min, lambda: pc.min(array), same_scalar),
        "max": (column.max, series.max, lambda: pc.max(array), same_scalar),
        "fill_null": (lambda: column.fill_null(0), lambda: series.fill_null(0), lambda: pc.fill_null(array, 0),
                      same_column),
        "filter": (lambda: column.filter(mask_column), lambda: series.filter(mask_series),
                   lambda: pc.filter(array, mask), same_column),
        "coalesce": (lambda: vg.coalesce(column, other_column), lambda: frame.select(pl.coalesce("a", "b")),
                     lambda: pc.coalesce(array, other), same_column),
        "take": (lambda: column.take(index_column), lambda: series.gather(index_series),
                 lambda: pc.take(array, indices), same_column),
        "cumulative_sum": (lambda: column.cumulative_sum(skip_nulls=True), series.cum_sum,
                           lambda: pc.cumulative_sum(array, skip_nulls=True),
                           lambda ours, expected: same_column(ours, expected, summed=True)),
    }
    figures = []
    for name, (ours, polars_call, pyarrow_call, same) in cases.items():
        figures.append(Figure(
            f"{name} {type_name}, {rows:.2g} rows", ours, {"polars": polars_call, "pyarrow": pyarrow_call},
            ratio_goals,
            check=partial(agree, ours, pyarrow_call, same)))
    return figures


def readme_series(rng: np.random.Generator, rows: int) -> pd.Series:
    values = rng.integers(-1000, 1000, rows)
    return pd.Series(pd.arrays.IntegerArray(values, rng.random(rows) < NULL_FRACTION))


def pipeline_figures(setting: Setting) -> list[Figure]:
    figures = []
    for rows, goal in zip(PIPELINE_ROWS, (1.0, 2.0)):
        series = readme_series(setting.rng, rows)

        def ours(series: pd.Series = series) -> pd.Series:
            return vg.Column.from_pandas(series, device=setting.device).fill_null(0).cumulative_sum().to_pandas()

        def anchor(series: pd.Series = series) -> pd.Series:
            return series.fillna(0).cumsum()

        figures.append(Figure(
            f"README pipeline Int64, {rows:.0e} rows", ours, {"pandas": anchor}, [Goal("pandas", goal)],
            check=partial(agree, ours, anchor, lambda got, expected: bool(got.equals(expected)))))
    return figures


# group -> builders of its figures; each builder's data lives only while its figures run.
GROUPS: dict[str, list[Callable[[Setting], list[Figure]]]] = {
    "small": [partial(small_call_figures, type_name="int64"), partial(small_call_figures, type_name="float32"),
              partial(count_figures, rows=SMALL_ROWS), partial(count_figures, rows=LARGE_ROWS)],
    "large": [partial(large_figures_of, type_name="int64"), partial(large_figures_of, type_name="float32")],
    "pipeline": [pipeline_figures],
    "groupby": [engine_grouping.groupby_figures],
    "convert": [engine_tables.conversion_figures],
    "expressions": engine_expressions.FIGURE_BUILDERS,
}
assert set(GROUPS) == set(GROUP_NAMES)


def load_average() -> str:
    return ", ".join(f"{value:.2f}" for value in os.getloadavg())


def main(options: argparse.Namespace) -> None:
    device = vg.Device(options.device)
    setting = Setting(device, np.random.default_rng(0))
    cpus = len(os.sched_getaffinity(0))
    pinned = "pinned" if os.environ.get("POCL_AFFINITY") == "1" else "not pinned"
    workers = f" (PoCL workers {pinned})" if options.device == "opencl" else ""
    name = next((found.name for found in vg.devices() if found.backend == options.device), "none")
    print(f"device: {options.device}, {name}{workers}; CPUs: {cpus}; "
          f"rounds per figure: {options.rounds}")
    print(f"anchors: pyarrow {pa.__version__}, polars {pl.__version__}, pandas {pd.__version__}; "
          f"NumPy {np.__version__}")
    print(f"load average at start: {load_average()}\n")
    print(HEADER)
    print("-" * len(HEADER))
    started = time.perf_counter()
    met = missed = wrong = 0
    for group, builders in GROUPS.items():
        if group not in options.groups:
            continue
        for build in builders:
            for figure in build(setting):
                correct = figure.check() if figure.check is not None else None
                wrong += correct is False
                figure_met, figure_missed = report(figure, measure(figure, options.rounds), correct)
                met += figure_met
                missed += figure_missed
                setting.queue.sync()
            print(flush=True)
    setting.queue.close()
    print(f"times are per call; ratio = anchor median / our median; goals met: {met}, missed: {missed}"
          + (f"; WRONG RESULTS: {wrong}" if wrong else ""))
    print(f"load average at end: {load_average()}; total time: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    assert OPTIONS is not None
    main(OPTIONS)
