"""String columns against pyarrow on the same data: string, large_string and dictionary input
(sliced, chunked, indices of every width), their codes and dictionaries, round trips through Arrow,
NumPy and pandas (object, string and category dtypes), the row methods, min and max, and the
refusals pyarrow makes."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
pd = pytest.importorskip("pandas")

import vorentil_gpu as vg

LENGTHS = [1, 31, 32, 33, 257]
NULL_FRACTIONS = [0.0, 0.3, 1.0]
# Words that sort differently as UTF-8 bytes and as text, an empty string, and a repeated word.
WORDS = ["apple", "Apple", "", "zebra", "éclair", "straße", "b", "ab", "a", "日本", "apple "]
INDEX_TYPES = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8()]


def strings(rng, length, null_fraction, kind=pa.string(), offset=0):
    total = length + offset
    chosen = [WORDS[i] for i in rng.integers(0, len(WORDS), total)]
    nulls = rng.random(total) < null_fraction
    return pa.array([None if null else word for word, null in zip(chosen, nulls)], kind).slice(offset)


def dictionary_of(array, index_type=pa.int32(), ordered=False):
    encoded = array.dictionary_encode()
    kind = pa.dictionary(index_type, array.type, ordered=ordered)
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(index_type), encoded.dictionary,
                                          ordered=ordered).cast(kind)


def as_int32_indices(array):
    """A dictionary array with int32 indices, as a column gives it back."""
    kind = array.type
    return pa.DictionaryArray.from_arrays(array.indices.cast(pa.int32()), array.dictionary, ordered=kind.ordered)


def decoded(array):
    return array.dictionary_decode() if isinstance(array, pa.DictionaryArray) else array


@pytest.mark.parametrize("null_fraction", NULL_FRACTIONS)
@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary"])
def test_arrow_round_trip_and_the_string_contract(kind, length, null_fraction, rng, operation_device):
    array = strings(rng, length, null_fraction, pa.large_string() if kind == "large_string" else pa.string(), offset=5)
    if kind == "dictionary":
        array = dictionary_of(array)
    column = vg.Column.from_arrow(array, device=operation_device)
    assert column.type == str(array.type)
    assert column.to_arrow().equals(array)
    assert column.null_count == array.null_count and len(column) == length
    # Codes on the device, the dictionary on the host: every valid row's code names its string.
    assert column.values.dtype == "int32"
    dictionary = column.dictionary
    assert isinstance(dictionary, pa.Array) and dictionary.null_count == 0
    assert str(dictionary.type) == ("large_string" if kind == "large_string" else "string")
    codes = column.values.to_numpy()
    valid = np.asarray(decoded(array).is_valid())
    assert [dictionary[int(code)].as_py() for code in codes[valid]] == [v for v in decoded(array).to_pylist() if v is not None]
    masked = column.to_numpy()
    assert masked.mask.tolist() == (~valid).tolist()
    assert masked.compressed().tolist() == [v for v in decoded(array).to_pylist() if v is not None]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("ordered", [False, True])
def test_dictionary_input_of_any_index_width(index_type, ordered, rng, operation_device):
    array = dictionary_of(strings(rng, 70, 0.2), index_type, ordered)
    column = vg.Column.from_arrow(array, device=operation_device)
    expected = as_int32_indices(array)
    assert column.type == str(expected.type)
    assert column.to_arrow().equals(expected)


def test_chunked_dictionaries_of_different_strings_are_unified(operation_device):
    chunked = pa.chunked_array([dictionary_of(pa.array(["a", None, "b"])), dictionary_of(pa.array(["c", "a", None]))])
    column = vg.Column.from_arrow(chunked, device=operation_device)
    assert column.to_arrow().dictionary_decode().to_pylist() == ["a", None, "b", "c", "a", None]
    plain = pa.chunked_array([pa.array(["x", None]), pa.array(["y", "x"])])
    assert vg.Column.from_arrow(plain, device=operation_device).to_arrow().equals(plain.combine_chunks())


def test_a_null_dictionary_entry_is_a_null_row(operation_device):
    array = pa.DictionaryArray.from_arrays(pa.array([0, 1, 2, None], pa.int32()), pa.array(["a", None, "c"]))
    column = vg.Column.from_arrow(array, device=operation_device)
    assert column.null_count == 2
    assert column.dictionary.null_count == 0
    assert column.to_arrow().dictionary_decode().to_pylist() == ["a", None, "c", None]


OBJECTS = np.array(["x", None, "yy", "x"], dtype=object)
SERIES = {
    "object": lambda: pd.Series(OBJECTS, dtype=object),
    "string": lambda: pd.Series(["x", None, "yy", "x"], dtype="string"),
    "python string": lambda: pd.Series(["x", None, "yy", "x"], dtype=pd.StringDtype("python")),
    "default str": lambda: pd.Series(["x", None, "yy", "x"]),
    "category with unused": lambda: pd.Series(pd.Categorical(["x", None, "yy", "x"], categories=["zz", "yy", "x", "w"])),
    "ordered category": lambda: pd.Series(pd.Categorical(["x", None, "yy"], categories=["yy", "x"], ordered=True)),
}


@pytest.mark.parametrize("make", list(SERIES.values()), ids=list(SERIES))
def test_pandas_round_trip_gives_back_the_dtype_that_came_in(make, operation_device):
    series = make()
    series.name = "words"
    series.index = pd.Index(range(10, 10 + len(series)), name="at")
    column = vg.Column.from_pandas(series, device=operation_device)
    assert column.type == vg.Column.from_arrow(pa.Array.from_pandas(series), device=operation_device).type
    back = column.to_pandas()
    pd.testing.assert_series_equal(back, series)
    if isinstance(series.dtype, pd.CategoricalDtype):
        assert list(back.cat.categories) == list(series.cat.categories)
        assert back.cat.ordered == series.cat.ordered


def test_object_strings_come_back_with_none(operation_device):
    back = vg.Column.from_pandas(pd.Series(OBJECTS, dtype=object), device=operation_device).to_pandas()
    assert back.dtype == object and back.tolist() == ["x", None, "yy", "x"]


@pytest.mark.parametrize("values, expected", [
    (np.array(["a", "bb", ""]), pa.array(["a", "bb", ""])),
    (["a", None, "c"], pa.array(["a", None, "c"])),
    (np.array(["a", None], dtype=object), pa.array(["a", None])),
])
def test_numpy_strings_convert_as_pyarrow_array_converts_them(values, expected, operation_device):
    assert vg.Column.from_numpy(values, device=operation_device).to_arrow().equals(expected)
    masked = vg.Column.from_numpy(np.array(["a", "b", "c"]), mask=np.array([False, True, False]),
                                  device=operation_device)
    assert masked.to_arrow().equals(pa.array(["a", None, "c"]))


def row_method_cases():
    take_indices = pa.array([3, 0, None, 69, 3, 40], pa.int32())
    mask = pa.array([None if i % 5 == 0 else i % 3 != 1 for i in range(70)])
    return {
        "take": (lambda c: c.take(take_indices), lambda a: pc.take(a, take_indices)),
        "filter": (lambda c: c.filter(mask), lambda a: pc.filter(a, mask)),
        "slice": (lambda c: c.slice(13, 40), lambda a: a.slice(13, 40)),
        "fill new string": (lambda c: c.fill_null("nouveau"), lambda a: pc.fill_null(a, "nouveau")),
        "fill known string": (lambda c: c.fill_null("apple"), lambda a: pc.fill_null(a, "apple")),
        "fill scalar": (lambda c: c.fill_null(pa.scalar("q")), lambda a: pc.fill_null(a, pa.scalar("q"))),
        "fill null": (lambda c: c.fill_null(None), lambda a: a),
        "is_null": (lambda c: c.is_null(), lambda a: a.is_null()),
        "is_valid": (lambda c: c.is_valid(), lambda a: a.is_valid()),
    }


@pytest.mark.parametrize("case", list(row_method_cases().values()), ids=list(row_method_cases()))
@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary"])
def test_row_methods_keep_the_type_and_match_pyarrow(case, kind, rng, operation_device):
    ours, theirs = case
    array = strings(rng, 70, 0.3, pa.large_string() if kind == "large_string" else pa.string())
    if kind == "dictionary":
        array = dictionary_of(array)
    column = vg.Column.from_arrow(array, device=operation_device)
    result = ours(column)
    expected = theirs(array)
    if expected.type == pa.bool_():
        assert result.to_arrow().equals(expected)
        return
    # pyarrow may drop unused dictionary entries; the rows and the type are what must agree.
    assert result.type == column.type
    assert decoded(result.to_arrow()).equals(decoded(expected))
    assert result.null_count == expected.null_count


@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary"])
def test_coalesce_and_concatenation_unify_dictionaries(kind, rng, operation_device):
    arrow_kind = pa.large_string() if kind == "large_string" else pa.string()
    first = pa.array(["a", None, "b", None, None, "a"], arrow_kind)
    second = pa.array(["z", "y", None, None, "b", "q"], arrow_kind)
    if kind == "dictionary":
        first, second = dictionary_of(first), dictionary_of(second)
    ours = [vg.Column.from_arrow(array, device=operation_device) for array in (first, second)]
    joined = vg.coalesce(*ours)
    assert joined.type == ours[0].type
    assert decoded(joined.to_arrow()).equals(pc.coalesce(decoded(first), decoded(second)))
    concatenated = vg.Column._concat([ours[0].slice(1), ours[1], ours[0]])
    assert decoded(concatenated.to_arrow()).equals(
        pa.concat_arrays([decoded(first).slice(1), decoded(second), decoded(first)]))
    # The first dictionary comes first, the others' new strings after it.
    assert concatenated.dictionary.to_pylist()[:len(ours[0].dictionary)] == ours[0].dictionary.to_pylist()


@pytest.mark.parametrize("null_fraction", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("length", [1, 33, 300])
@pytest.mark.parametrize("kind", [pa.string(), pa.large_string()])
def test_min_and_max_compare_as_pyarrow_does(kind, length, null_fraction, rng, operation_device):
    array = strings(rng, length, null_fraction, kind)
    column = vg.Column.from_arrow(array, device=operation_device)
    expected = pc.min_max(array)
    assert (column.min(), column.max()) == (expected["min"].as_py(), expected["max"].as_py())
    # A dictionary that holds strings no row uses does not change the answer.
    unused = vg.Column.from_arrow(pa.DictionaryArray.from_arrays(
        pa.array([1], pa.int32()), pa.array(["", "m", "~~~"])), device=operation_device)
    assert unused.dictionary.to_pylist() == ["", "m", "~~~"]


@pytest.mark.parametrize("method, function, kinds", [
    ("sum", "sum", ["string", "large_string", "dictionary"]),
    ("cumulative_sum", "cumulative_sum", ["string", "large_string", "dictionary"]),
    ("min", "min_max", ["dictionary"]),
    ("max", "min_max", ["dictionary"]),
])
def test_refusals_match_pyarrow(method, function, kinds, operation_device):
    for kind in kinds:
        array = pa.array(["a", None, "b"], pa.large_string() if kind == "large_string" else pa.string())
        if kind == "dictionary":
            array = dictionary_of(array)
        with pytest.raises(pa.ArrowNotImplementedError) as theirs:
            getattr(pc, function)(array)
        with pytest.raises(pa.ArrowNotImplementedError) as ours:
            getattr(vg.Column.from_arrow(array, device=operation_device), method)()
        assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("value, error, message", [
    (1, TypeError, "fill value for a string column must be a str, not int"),
    (True, TypeError, "fill value for a string column must be a str, not bool"),
    (b"\xff", ValueError, "fill value for a string column must be valid UTF-8"),
])
def test_fill_values_of_another_kind_are_refused(value, error, message, operation_device):
    column = vg.Column.from_arrow(pa.array(["a", None]), device=operation_device)
    with pytest.raises(error) as raised:
        column.fill_null(value)
    assert (type(raised.value), str(raised.value)) == (error, message)
    assert column.fill_null(b"ok").to_arrow().to_pylist() == ["a", "ok"]


def test_coalesce_of_strings_and_another_type_is_refused(operation_device):
    words = vg.Column.from_arrow(pa.array(["a", None]), device=operation_device)
    other = vg.Column.from_arrow(pa.array(["a", None], pa.large_string()), device=operation_device)
    with pytest.raises(TypeError) as raised:
        vg.coalesce(words, other)
    assert str(raised.value) == "coalesce needs Columns of one type, not string and large_string"


def test_other_columns_have_no_dictionary(operation_device):
    assert vg.Column.from_numpy(np.arange(3), device=operation_device).dictionary is None
