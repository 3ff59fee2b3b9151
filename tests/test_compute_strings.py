"""String functions of vorentil_gpu.compute (on dictionary codes: computed once per dictionary
entry, looked up per row on the device) against pyarrow.compute on the decoded strings, for plain,
large and dictionary-encoded string columns on every backend."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg
from vorentil_gpu import compute as vc

WORDS = ["apple", "Banana", "cherry", "", "été", "banana split", "APPLE", "naïve", "b"]


def strings(rng, kind, length=150):
    values = [WORDS[i] for i in rng.integers(0, len(WORDS), length)]
    nulls = rng.random(length) < 0.2
    plain = pa.array([None if n else v for v, n in zip(values, nulls)], pa.large_string() if kind == "large" else
                     pa.string())
    if kind != "dictionary":
        return plain, plain
    # A dictionary in no particular order, with entries no row uses.
    dictionary = pa.array(list(reversed(WORDS)) + ["unused", "zzz"])
    codes = pa.array([None if v is None else dictionary.to_pylist().index(v) for v in plain.to_pylist()], pa.int32())
    return pa.DictionaryArray.from_arrays(codes, dictionary), plain


CASES = [
    ("equal", lambda x, m: m.equal(x, "apple")),
    ("not_equal", lambda x, m: m.not_equal(x, "b")),
    ("less", lambda x, m: m.less(x, "b")),
    ("greater_equal", lambda x, m: m.greater_equal("banana", x)),
    ("is_in", lambda x, m: m.is_in(x, value_set=pa.array(["cherry", "", None]))),
    ("is_in skip_nulls", lambda x, m: m.is_in(x, value_set=pa.array(["cherry", None]), skip_nulls=True)),
    ("utf8_length", lambda x, m: m.utf8_length(x)),
    ("starts_with", lambda x, m: m.starts_with(x, "b")),
    ("starts_with ignore_case", lambda x, m: m.starts_with(x, "b", ignore_case=True)),
    ("ends_with", lambda x, m: m.ends_with(x, "e")),
    ("match_substring", lambda x, m: m.match_substring(x, "an")),
    ("match_substring ignore_case", lambda x, m: m.match_substring(x, "PP", ignore_case=True)),
]


@pytest.mark.parametrize("kind", ["plain", "large", "dictionary"])
@pytest.mark.parametrize("name,call", CASES, ids=[name for name, _ in CASES])
def test_string_functions_match_pyarrow_on_the_decoded_strings(operation_device, rng, kind, name, call):
    array, decoded = strings(rng, kind)
    column = vg.Column.from_arrow(array, device=operation_device)
    got = call(column, vc).to_arrow()
    expected = call(decoded, pc)
    if kind == "dictionary" and name == "utf8_length":
        expected = expected.cast(pa.int32())  # the dictionary's values are plain strings
    assert got.equals(expected), (got.to_pylist()[:20], expected.to_pylist()[:20])


def test_string_operators_and_filters(operation_device, rng):
    array, decoded = strings(rng, "dictionary")
    table = pa.table({"s": array, "n": np.arange(len(array))})
    ours = vg.Table.from_arrow(table, device=operation_device)
    kept = ours.filter((vg.field("s") == "apple") | vc.starts_with(vg.field("s"), "b")).to_arrow()
    expected = table.filter(pc.or_kleene(pc.equal(decoded, "apple"), pc.starts_with(decoded, "b")))
    assert kept.column("n").equals(expected.column("n"))
    column = ours.column("s")
    assert (column != "b").to_arrow().equals(pc.not_equal(decoded, "b"))


@pytest.mark.parametrize("function", ["equal", "not_equal", "less", "less_equal", "greater", "greater_equal"])
@pytest.mark.parametrize("kinds", [("plain", "dictionary"), ("dictionary", "dictionary"), ("large", "plain")])
def test_two_string_columns_of_different_dictionaries_compare_as_pyarrow(operation_device, rng, function, kinds):
    left, left_decoded = strings(rng, kinds[0])
    right, right_decoded = strings(rng, kinds[1])
    x = vg.Column.from_arrow(left, device=operation_device)
    y = vg.Column.from_arrow(right, device=operation_device)
    expected = getattr(pc, function)(left_decoded, right_decoded.cast(left_decoded.type))
    assert getattr(vc, function)(x, y).to_arrow().equals(expected)


@pytest.mark.parametrize("call,message", [
    # An operator types its Python int as pyarrow's expressions do (the smallest signed type).
    (lambda c: c == 1, "Function 'equal' has no kernel matching input types (string, int8)"),
    (lambda c: c + "x", "Function 'add' has no kernel matching input types (string, string)"),
    (lambda c: vc.sqrt(c), "Function 'sqrt' has no kernel matching input types (string)"),
    (lambda c: vc.utf8_length(vc.abs(vg.Column.from_arrow(pa.array([1]), device=c.device))),
     "Function 'utf8_length' has no kernel matching input types (int64)"),
    (lambda c: vc.starts_with(c, 1), "starts_with pattern must be a str, not int"),
])
def test_string_refusals(operation_device, call, message):
    column = vg.Column.from_arrow(pa.array(["a", None]), device=operation_device)
    with pytest.raises(TypeError) as raised:
        call(column)
    assert str(raised.value) == message
