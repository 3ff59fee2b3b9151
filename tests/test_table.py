"""Table against pyarrow.Table on the same data: construction from pandas, Arrow and dicts, the
accessors, every column and row method, concatenation, and the refusals with pyarrow's exception
classes and texts."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")

import vorentil_gpu as vg
from vorentil_gpu import _engine, testing

ROWS = 70  # over two bitmap words, so that slices and pieces start and end inside words


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


def nullable(arrow_type):
    """The nullable pandas dtype a Table gives a numeric or bool column."""
    names = {"int8": "Int8", "int16": "Int16", "int32": "Int32", "int64": "Int64", "uint8": "UInt8",
             "uint16": "UInt16", "uint32": "UInt32", "uint64": "UInt64", "float": "Float32", "double": "Float64",
             "bool": "boolean"}
    name = names.get(str(arrow_type))
    return pd.api.types.pandas_dtype(name) if name else None


def frame(device, index=None):
    """A frame of the value types (float64 only where the device has it), nulls in some rows."""
    rng = np.random.default_rng(7)
    data = {
        "id": pd.array(rng.integers(-10**12, 10**12, ROWS), dtype="Int64"),
        "small": pd.array(rng.integers(-100, 100, ROWS), dtype="Int8"),
        "ratio": rng.standard_normal(ROWS).astype(np.float32),
        "flag": pd.array(rng.random(ROWS) < 0.5, dtype="boolean"),
        "when": pd.Series(pd.date_range("2024-03-01", periods=ROWS, freq="7h", tz="UTC")),
        "name": pd.Series([f"n{i % 9}" for i in range(ROWS)]),
        "kind": pd.Categorical([("red", "green", "blue")[i % 3] for i in range(ROWS)],
                               categories=["blue", "unused", "red", "green"]),
    }
    if has_fp64(device):
        data["price"] = rng.standard_normal(ROWS) * 1e9
    df = pd.DataFrame(data)
    df.loc[::5, "id"] = None
    df.loc[3::7, "flag"] = None
    df.loc[::9, "when"] = pd.NaT
    df.loc[2::8, "name"] = None
    df.loc[4::11, "kind"] = None
    if "price" in df:
        df.loc[1::6, "price"] = np.nan
    if index is not None:
        df.index = index
    return df


def table_pair(operation_device):
    """The same table as pyarrow's and as ours, with a non-default index stored as a column. (Built
    in each test rather than by a fixture: the session's leak check runs before the last test's
    fixtures are released.)"""
    df = frame(operation_device, pd.Index(np.arange(ROWS) * 3 + 100, name="key"))
    arrow = pa.Table.from_pandas(df)
    return arrow, vg.Table.from_arrow(arrow, device=operation_device)


def with_int32_indices(table):
    """`table` with dictionary columns of int32 indices, as a Table holds their codes."""
    if not any(pa.types.is_dictionary(field.type) for field in table.schema):
        return table
    fields = [pa.field(field.name, pa.dictionary(pa.int32(), field.type.value_type, field.type.ordered))
              if pa.types.is_dictionary(field.type) else field for field in table.schema]
    return table.cast(pa.schema(fields, metadata=table.schema.metadata))


def categories_as_values(df):
    """`df` with its category columns as object columns of their values: pyarrow's row methods
    drop the unused strings of a dictionary, a Table keeps them."""
    df = df.copy()
    for position in range(df.shape[1]):
        if isinstance(df.dtypes.iloc[position], pd.CategoricalDtype):
            df.isetitem(position, df.iloc[:, position].astype(object))
    return df


def assert_same_table(ours, theirs):
    assert isinstance(ours, vg.Table)
    theirs = with_int32_indices(theirs)
    assert ours.schema.equals(theirs.schema, check_metadata=True), f"{ours.schema}\nvs\n{theirs.schema}"
    assert ours.to_arrow().equals(theirs, check_metadata=True)
    assert (ours.num_rows, ours.num_columns, ours.column_names) == (theirs.num_rows, theirs.num_columns,
                                                                     theirs.column_names)


INDEXES = {
    "default range": None,
    "shifted range": pd.RangeIndex(5, 5 + 2 * ROWS, 2),
    "integers": pd.Index(np.arange(ROWS)[::-1] * 10),
    "named strings": pd.Index([f"row{i}" for i in range(ROWS)], name="label"),
    "two levels": pd.MultiIndex.from_arrays([np.arange(ROWS) % 3, np.arange(ROWS)], names=["a", "b"]),
    "times": pd.DatetimeIndex(pd.date_range("2020-01-01", periods=ROWS, freq="D"), name="day"),
}


@pytest.mark.parametrize("preserve_index", [None, True, False])
@pytest.mark.parametrize("index", list(INDEXES.values()), ids=list(INDEXES))
def test_pandas_round_trip_restores_the_index_as_pyarrow_does(index, preserve_index, operation_device):
    df = frame(operation_device, index)
    table = vg.Table.from_pandas(df, preserve_index=preserve_index, device=operation_device)
    arrow = pa.Table.from_pandas(df, preserve_index=preserve_index)
    assert_same_table(table, arrow)
    back = table.to_pandas()
    expected = arrow.to_pandas(types_mapper=nullable)
    pd.testing.assert_frame_equal(back, expected, check_index_type=False)
    # The index comes back as pyarrow alone restores it, not in a nullable dtype.
    pd.testing.assert_index_equal(back.index, arrow.to_pandas().index)


def test_pandas_round_trip_keeps_values_and_nulls(operation_device):
    df = frame(operation_device)
    back = vg.Table.from_pandas(df, device=operation_device).to_pandas()
    assert list(back.columns) == list(df.columns)
    for name in df.columns:
        assert back[name].isna().tolist() == df[name].isna().tolist(), name
        assert back[name].dropna().tolist() == df[name].dropna().tolist(), name
    assert back["id"].dtype == "Int64" and back["ratio"].dtype == "Float32" and back["flag"].dtype == "boolean"


@pytest.mark.parametrize("make", [
    pytest.param(lambda arrow: arrow, id="table"),
    pytest.param(lambda arrow: pa.Table.from_batches(arrow.to_batches(max_chunksize=23)), id="chunked"),
    pytest.param(lambda arrow: arrow.slice(13, 41), id="sliced"),
    pytest.param(lambda arrow: arrow.combine_chunks().to_batches()[0], id="record batch"),
])
def test_from_arrow_matches_its_input(make, operation_device):
    arrow, _ = table_pair(operation_device)
    source = make(arrow)
    table = vg.Table.from_arrow(source, device=operation_device)
    expected = source if isinstance(source, pa.Table) else pa.Table.from_batches([source])
    assert_same_table(table, expected.combine_chunks())
    assert table.to_pydict() == expected.to_pydict()


def test_from_pydict_converts_as_pyarrow_and_keeps_columns(operation_device):
    ids = vg.Column.from_numpy(np.arange(4, dtype=np.int32), device=operation_device)
    mapping = {"ids": ids, "listed": [1, None, 3, 4], "flags": np.array([True, False, True, True]),
               "arrow": pa.array([0.5, None, 1.5, 2.5], pa.float32()), "series": pd.Series([1, 2, None, 4], dtype="Int16")}
    table = vg.Table.from_pydict(mapping, device=operation_device)
    expected = pa.Table.from_pydict({name: (value.to_arrow() if isinstance(value, vg.Column) else value)
                                     for name, value in mapping.items()})
    assert_same_table(table, expected)
    # A Column is taken as it is, not copied.
    assert table.column("ids").values is ids.values
    assert table.column("listed").device == operation_device


def test_from_pydict_takes_the_device_of_its_columns(operation_device):
    ids = vg.Column.from_numpy(np.arange(3), device=operation_device)
    table = vg.Table.from_pydict({"ids": ids, "more": [1, 2, 3]})
    assert table.column("more").values.device == ids.values.device
    assert table.device == operation_device


def test_from_columns_shares_the_columns(operation_device):
    columns = [vg.Column.from_numpy(np.arange(5), device=operation_device),
               vg.Column.from_numpy(np.ones(5, np.float32), device=operation_device)]
    table = vg.Table._from_columns(["a", "b"], columns)
    assert table.num_rows == 5 and table.column_names == ["a", "b"]
    assert [column.values for column in table.columns] == [column.values for column in columns]
    assert table.column("a").name == "a"
    assert table.to_pydict() == {"a": [0, 1, 2, 3, 4], "b": [1.0] * 5}


@pytest.mark.parametrize("key", ["id", 0, 3, -1, -2, "key"])
def test_column_and_getitem_give_the_column_pyarrow_gives(key, operation_device):
    arrow, table = table_pair(operation_device)
    arrow = with_int32_indices(arrow)
    expected = arrow.column(key).combine_chunks()
    for column in (table.column(key), table[key]):
        assert isinstance(column, vg.Column)
        assert column.to_arrow().equals(expected)
        assert column.name == arrow.schema.field(key).name
    assert table.field(key) == arrow.field(key)


def test_accessors_follow_pyarrow(operation_device):
    arrow, table = table_pair(operation_device)
    arrow = with_int32_indices(arrow)
    assert len(table) == len(arrow) == table.num_rows
    assert table.shape == arrow.shape
    assert table.column_names == arrow.column_names
    assert table.schema.equals(arrow.schema, check_metadata=True)
    assert [column.type for column in table.columns] == [str(column.type) for column in arrow.columns]
    assert [column.name for column in table.itercolumns()] == arrow.column_names
    assert table.equals(vg.Table.from_arrow(arrow, device=table.device))
    assert not table.equals(table.slice(1))


def test_named_series_and_to_pandas_of_a_table_column(operation_device):
    arrow, table = table_pair(operation_device)
    series = table.column("small").to_pandas()
    assert series.name == "small" and series.dtype == "Int8"
    assert series.tolist() == arrow.column("small").to_pylist()


# Methods called the same way on both tables; `arrow` stands for the table's own module's arrays.
METHODS = {
    "select names": lambda t, make: t.select(["flag", "id"]),
    "select positions": lambda t, make: t.select([2, 0, 2]),
    "select none": lambda t, make: t.select([]),
    "drop one name": lambda t, make: t.drop_columns("small"),
    "drop names": lambda t, make: t.drop_columns(["small", "id"]),
    "rename list": lambda t, make: t.rename_columns([f"c{i}" for i in range(t.num_columns)]),
    "rename mapping": lambda t, make: t.rename_columns({"id": "ident", "flag": "f"}),
    "append": lambda t, make: t.append_column("extra", make(list(range(ROWS)))),
    "append field": lambda t, make: t.append_column(pa.field("extra", pa.int64()), make(list(range(ROWS)))),
    "add first": lambda t, make: t.add_column(0, "extra", make([None] * 3 + list(range(ROWS - 3)))),
    "add middle": lambda t, make: t.add_column(2, "extra", make([i % 2 == 0 for i in range(ROWS)])),
    "set": lambda t, make: t.set_column(1, "replaced", make([f"v{i % 4}" for i in range(ROWS)])),
    "remove": lambda t, make: t.remove_column(1),
    "remove last": lambda t, make: t.remove_column(t.num_columns - 1),
    "slice inside words": lambda t, make: t.slice(3, 40),
    "slice at a word": lambda t, make: t.slice(32, 32),
    "slice to the end": lambda t, make: t.slice(33),
    "slice past the end": lambda t, make: t.slice(60, 100),
    "slice beyond": lambda t, make: t.slice(ROWS + 5),
    "slice none": lambda t, make: t.slice(10, 0),
    "slice all": lambda t, make: t.slice(),
    "take": lambda t, make: t.take([5, 0, 69, 5, 33]),
    "take none": lambda t, make: t.take(np.array([], np.int64)),
    "take null index": lambda t, make: t.take(pa.array([1, None, 2], pa.int32())),
    "filter numpy": lambda t, make: t.filter(np.arange(ROWS) % 3 == 1),
    "filter arrow with nulls": lambda t, make: t.filter(pa.array([None if i % 4 == 0 else i % 3 != 0
                                                                  for i in range(ROWS)])),
    "filter nothing": lambda t, make: t.filter(np.zeros(ROWS, bool)),
    "filter by a column": lambda t, make: t.filter(make([None if i % 9 == 0 else i % 2 == 0 for i in range(ROWS)])),
    "take by a column": lambda t, make: t.take(make([3, None, 1, 68])),
}


@pytest.mark.parametrize("method", list(METHODS.values()), ids=list(METHODS))
def test_methods_match_pyarrow(method, operation_device):
    arrow, table = table_pair(operation_device)
    expected = method(arrow, pa.array)
    ours = method(table, lambda values: vg.Column.from_arrow(pa.array(values), device=operation_device))
    assert_same_table(ours, expected.combine_chunks())
    pd.testing.assert_frame_equal(categories_as_values(ours.to_pandas()),
                                  categories_as_values(expected.to_pandas(types_mapper=nullable)), check_index_type=False)


def test_methods_take_host_data_for_new_columns(operation_device):
    arrow, table = table_pair(operation_device)
    added = table.append_column("extra", np.arange(ROWS, dtype=np.int16))
    assert_same_table(added, arrow.append_column("extra", pa.array(np.arange(ROWS, dtype=np.int16))))
    assert added.column("extra").device == table.device


def test_getitem_slices_rows(operation_device):
    arrow, table = table_pair(operation_device)
    assert_same_table(table[10:45], arrow.slice(10, 35))
    assert_same_table(table[-5:], arrow.slice(ROWS - 5))
    with pytest.raises(ValueError, match=r"^Table slices take a step of 1, not 2$"):
        table[::2]


@pytest.mark.parametrize("pieces", [
    [(0, ROWS)],
    [(3, 7), (0, 33), (40, ROWS)],
    [(0, 32), (32, 64)],
    [(5, 5), (1, 2), (0, 0), (60, ROWS)],
    [(0, 1)] * 40,
], ids=["one", "inside words", "whole words", "with empty", "many single rows"])
def test_concat_tables_matches_pyarrow(pieces, operation_device):
    arrow, table = table_pair(operation_device)
    ours = vg.concat_tables([table.slice(start, stop - start) for start, stop in pieces])
    expected = pa.concat_tables([arrow.slice(start, stop - start) for start, stop in pieces])
    assert_same_table(ours, expected.combine_chunks())


def table_errors():
    return {
        "missing name": lambda t: t.column("nope"),
        "position past the end": lambda t: t.column(12),
        "position before the start": lambda t: t.column(-13),
        "float position": lambda t: t.column(1.5),
        "getitem missing": lambda t: t["nope"],
        "select missing": lambda t: t.select(["id", "nope"]),
        "select past the end": lambda t: t.select([9]),
        "drop missing": lambda t: t.drop_columns(["nope"]),
        "rename too few": lambda t: t.rename_columns(["x"]),
        "rename missing": lambda t: t.rename_columns({"nope": "x"}),
        "add past the end": lambda t: t.add_column(13, "x", pa.array(range(ROWS))),
        "add before the start": lambda t: t.add_column(-1, "x", pa.array(range(ROWS))),
        "append short": lambda t: t.append_column("x", pa.array([1, 2])),
        "set past the end": lambda t: t.set_column(12, "x", pa.array(range(ROWS))),
        "remove past the end": lambda t: t.remove_column(12),
        "remove negative": lambda t: t.remove_column(-1),
        "slice negative offset": lambda t: t.slice(-1),
        "filter short mask": lambda t: t.filter(pa.array([True, False])),
    }


@pytest.mark.parametrize("call", list(table_errors().values()), ids=list(table_errors()))
def test_refusals_match_pyarrow(call, operation_device):
    arrow, table = table_pair(operation_device)
    with pytest.raises(Exception) as theirs:
        call(arrow)
    with pytest.raises(Exception) as ours:
        call(table)
    assert (type(ours.value), str(ours.value)) == (type(theirs.value), str(theirs.value))


def test_concat_tables_of_different_dictionaries(operation_device):
    first = pd.DataFrame({"s": ["a", None, "b"], "c": pd.Categorical(["x", "y", None])})
    second = pd.DataFrame({"s": ["c", "a", None], "c": pd.Categorical(["y", None, "y"], categories=["y", "x"])})
    tables = [vg.Table.from_pandas(df, device=operation_device) for df in (first, second)]
    joined = vg.concat_tables(tables)
    expected = pa.concat_tables([pa.Table.from_pandas(df) for df in (first, second)])
    pd.testing.assert_frame_equal(joined.to_pandas(), expected.to_pandas())
    assert joined.to_pydict() == expected.to_pydict()


def test_concat_refusals_match_pyarrow(operation_device):
    arrow, table = table_pair(operation_device)
    arrow = with_int32_indices(arrow)
    for theirs_call, ours_call in [
        (lambda: pa.concat_tables([]), lambda: vg.concat_tables([])),
        (lambda: pa.concat_tables([arrow, arrow.select(["id"])]), lambda: vg.concat_tables([table, table.select(["id"])])),
        (lambda: pa.concat_tables([arrow, arrow.rename_columns({"id": "x"})]),
         lambda: vg.concat_tables([table, table.rename_columns({"id": "x"})])),
    ]:
        with pytest.raises(Exception) as theirs:
            theirs_call()
        with pytest.raises(Exception) as ours:
            ours_call()
        assert type(ours.value) is type(theirs.value)
        # pyarrow prints the metadata of the schemas too; the differing fields are the same.
        assert str(ours.value).split("\n-- schema metadata")[0] == str(theirs.value).split("\n-- schema metadata")[0]


def test_columns_of_another_length_are_refused_naming_both(operation_device):
    with pytest.raises(pa.ArrowInvalid, match=r"^column 'b' has 2 rows, column 'a' 3: the columns of a table "
                                              r"have one length$"):
        vg.Table.from_pydict({"a": [1, 2, 3], "b": [1, 2]}, device=operation_device)


def test_columns_on_another_device_are_refused_naming_both():
    backends = [name for name, report in vg.get_capabilities()["backends"].items() if report["available"]]
    if len(backends) < 2:
        pytest.skip("needs two backends with a device")
    first = vg.Column.from_numpy(np.arange(3), device=backends[0])
    second = vg.Column.from_numpy(np.arange(3), device=backends[1])
    with pytest.raises(ValueError, match=rf"^column 'b' is on {backends[1]}:0, column 'a' on {backends[0]}:0: "
                                         r"the columns of a table share one device$"):
        vg.Table.from_pydict({"a": first, "b": second})
    table = vg.Table.from_pydict({"a": first})
    with pytest.raises(ValueError, match=rf"^column 'b' is on {backends[1]}:0, the table on {backends[0]}:0: "
                                         r"the columns of a table share one device$"):
        table.append_column("b", second)


@pytest.mark.parametrize("call, error, message", [
    (lambda: vg.Table(), TypeError,
     "Do not call Table's constructor directly, use one of the `Table.from_*` functions instead."),
    (lambda: vg.Table.from_arrow({"a": [1]}), TypeError, "Table.from_arrow expects a pyarrow Table or RecordBatch, not dict"),
    (lambda: vg.Table.from_pandas(pd.Series([1])), TypeError, "Table.from_pandas takes a pandas DataFrame, not Series"),
    (lambda: vg.Table.from_pydict([("a", [1])]), TypeError,
     "Table.from_pydict takes a mapping of names to columns, not list"),
    (lambda: vg.Table.from_pydict({"a": [[1], [2]]}), TypeError, None),
    (lambda: vg.Table.from_pydict({"a": [1]}).select("a"), TypeError,
     "Table.select takes a list of column names or positions, not str"),
    (lambda: iter(vg.Table.from_pydict({"a": [1]})), TypeError,
     "Table is not iterable: use itercolumns(), columns or column_names"),
    (lambda: vg.Table.from_pydict({"a": [1]}).append_column(3, [1]), TypeError,
     "a column's name must be a str or a pyarrow Field, not int"),
    (lambda: vg.Table.from_pydict({"a": [1, 2]}).slice(0, -1), ValueError, "Length must be non-negative"),
    (lambda: vg.Table.from_pydict({"a": [1, 2]}).take([2]), IndexError, "Index 2 out of bounds"),
    (lambda: vg.Table.from_pydict({"a": [1, 2]}).filter(np.array([1, 0])), TypeError, "filter mask must be bool, not int64"),
])
def test_refusals_of_bad_arguments(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    else:
        assert str(raised.value).startswith("Column supports ")


def test_a_table_without_columns_keeps_its_rows(operation_device):
    arrow, table = table_pair(operation_device)
    empty = table.select([])
    assert (empty.num_rows, empty.num_columns) == (arrow.select([]).num_rows, 0)
    assert empty.to_pandas().shape == arrow.select([]).to_pandas().shape
    assert vg.Table.from_pydict({}).num_rows == 0


def numpy_frame(rng, length, device):
    """Columns of NumPy dtypes, whose missing rows pandas marks in the values (NaN, NaT)."""
    def marked(values, fraction):
        values = values.copy()
        values[rng.random(length) < fraction] = np.nan if values.dtype.kind == "f" else np.datetime64("NaT") \
            if values.dtype.kind == "M" else np.timedelta64("NaT")
        return values

    data = {
        "f32": marked(rng.standard_normal(length).astype(np.float32), 0.3),
        "f32 all missing": np.full(length, np.nan, np.float32),
        "ns": marked(rng.integers(-10**18, 10**18, length).astype("datetime64[ns]"), 0.3),
        "s": marked(rng.integers(-10**10, 10**10, length).astype("datetime64[s]"), 0.5),
        "ms": marked(rng.integers(-10**12, 10**12, length).astype("timedelta64[ms]"), 0.2),
        "i16": rng.integers(-2**15, 2**15, length).astype(np.int16),
        "u64": rng.integers(0, 2**64, length, dtype=np.uint64),
        "flags": rng.random(length) < 0.5,
    }
    if has_fp64(device):
        data["f64"] = marked(rng.standard_normal(length), 0.1)
        data["f64 none missing"] = rng.standard_normal(length)
    return pd.DataFrame(data)


@pytest.mark.parametrize("length", [1, 31, 32, 33, 255, 257, 1000])
def test_numpy_backed_frames_read_nan_and_nat_as_pyarrow_does(length, rng, operation_device):
    df = numpy_frame(rng, length, operation_device)
    table = vg.Table.from_pandas(df, device=operation_device)
    expected = pa.Table.from_pandas(df)
    assert_same_table(table, expected)
    assert [column.null_count for column in table.columns] == [column.null_count for column in expected.columns]
    for name in df.columns:
        column = vg.Column.from_pandas(df[name], device=operation_device)
        assert column.to_arrow().equals(pa.Array.from_pandas(df[name])), name
    pd.testing.assert_frame_equal(table.to_pandas(), expected.to_pandas(types_mapper=nullable))


def test_frames_from_to_pandas_are_the_callers_own(operation_device):
    table = vg.Table.from_pydict({"n": [1, 2, None], "x": np.array([0.5, 1.5, 2.5], np.float32),
                                  "b": [True, None, False]}, device=operation_device)
    first = table.to_pandas()
    first.loc[0, "n"] = 99
    first.loc[1, "x"] = -1.0
    first.loc[2, "b"] = True
    second = table.to_pandas()
    assert second["n"].tolist() == [1, 2, pd.NA] and second["x"].tolist() == [0.5, 1.5, 2.5]
    assert second["b"].tolist() == [True, pd.NA, False]
    assert table.column("n").to_pandas().tolist() == [1, 2, pd.NA]


def test_large_frames_convert_their_strings_beside_the_uploads(rng, operation_device):
    # Enough rows for the string work to run on a worker thread in both directions.
    rows = 70_000
    words = np.array(["alpha", "beta", "", "gamma"])
    df = pd.DataFrame({"n": rng.integers(-100, 100, rows), "s": pd.Series(words[rng.integers(0, 4, rows)], dtype="str"),
                       "c": pd.Categorical.from_codes(rng.integers(-1, 3, rows), categories=["x", "y", "z"]),
                       "x": rng.standard_normal(rows).astype(np.float32)})
    df.loc[::7, "s"] = None
    table = vg.Table.from_pandas(df, device=operation_device)
    expected = pa.Table.from_pandas(df)
    assert_same_table(table, expected)
    pd.testing.assert_frame_equal(table.to_pandas(), expected.to_pandas(types_mapper=nullable))


@pytest.mark.parametrize("strings", [
    pytest.param(lambda: pd.Series(np.array(["a", None, "bc"], dtype=object), dtype=object), id="object"),
    pytest.param(lambda: pd.Series(["a", None, "bc"], dtype="string"), id="string"),
    pytest.param(lambda: pd.Series(["a", None, "bc"], dtype=pd.StringDtype("python")), id="python string"),
    pytest.param(lambda: pd.Series(pd.Categorical(["a", None, "bc"], categories=["bc", "zz", "a"], ordered=True)),
                 id="ordered category"),
])
def test_string_dtypes_of_a_frame_come_back_as_pyarrow_gives_them(strings, operation_device):
    df = pd.DataFrame({"s": strings(), "n": [1, 2, 3]})
    table = vg.Table.from_pandas(df, device=operation_device)
    expected = pa.Table.from_pandas(df)
    assert_same_table(table, expected)
    pd.testing.assert_frame_equal(table.to_pandas(), expected.to_pandas(types_mapper=nullable))


# ---- conversions of large tables, on two threads --------------------------------------------------

THREADED_ROWS = 70_000  # enough rows for to_pandas to convert its columns on worker threads


def temporal_table(rng, rows):
    """Every type that to_pandas converts itself, with nulls in random rows over values that are
    not NaT (as Arrow leaves them under its bitmap)."""
    def nulls(fraction):
        return rng.random(rows) < fraction

    stamps = rng.integers(-10**15, 10**15, rows)
    return pa.table({
        "us": pa.array(stamps, mask=nulls(0.1), type=pa.timestamp("us")),
        "ns": pa.array(stamps, mask=nulls(0.3), type=pa.timestamp("ns")),
        "s": pa.array(rng.integers(-10**10, 10**10, rows), type=pa.timestamp("s")),
        "utc": pa.array(stamps, mask=nulls(0.2), type=pa.timestamp("us", tz="Asia/Tokyo")),
        "gap": pa.array(rng.integers(-10**12, 10**12, rows), mask=nulls(0.5), type=pa.duration("ms")),
        "n": pa.array(rng.integers(-100, 100, rows).astype(np.int32), mask=nulls(0.1)),
        "b": pa.array(rng.random(rows) < 0.5, mask=nulls(0.1)),
        "w": pa.array(np.array(["alpha", "", "beta"])[rng.integers(0, 3, rows)], mask=nulls(0.1)),
        "x": pa.array(rng.standard_normal(rows).astype(np.float32)),
    })


@pytest.mark.parametrize("rows", [0, 1, 33, THREADED_ROWS])
def test_to_pandas_of_temporal_and_masked_columns_matches_pyarrow(rows, rng, operation_device):
    arrow = temporal_table(rng, rows)
    table = vg.Table.from_arrow(arrow, device=operation_device)
    expected = arrow.to_pandas(types_mapper=nullable)
    back = table.to_pandas()
    pd.testing.assert_frame_equal(back, expected)
    # The frame owns writable values: changing them changes neither the table nor a later frame.
    if rows:
        back.loc[0, ["us", "gap", "n"]] = [pd.Timestamp("2001-01-01"), pd.Timedelta(1, "s"), 7]
        pd.testing.assert_frame_equal(table.to_pandas(), expected)


def test_to_pandas_on_a_queue_matches_pyarrow(rng, operation_device, operation_queue):
    arrow = temporal_table(rng, THREADED_ROWS)
    table = vg.Table.from_arrow(arrow, device=operation_device)
    pd.testing.assert_frame_equal(table.to_pandas(operation_queue), arrow.to_pandas(types_mapper=nullable))


@pytest.mark.parametrize("rows", [100, THREADED_ROWS])
@pytest.mark.parametrize("failing", [1, 4])
def test_a_failing_download_raises_its_error_and_leaks_nothing(rows, failing, rng, live, operation_device):
    table = vg.Table.from_arrow(temporal_table(rng, rows), device=operation_device)
    expected = table.to_pandas()
    before = live()
    testing.inject_status("vorentil_gpu_copy_d2h", 2, failing)
    with pytest.raises(vg.InvalidArgumentError) as raised:
        table.to_pandas()
    assert str(raised.value) == "download_into failed: vorentil_gpu_copy_d2h"
    del raised  # its traceback holds the frames, and so the device memory, of the failed conversion
    assert live() == before
    testing.reset()  # a conversion in turn stops at its first failure, leaving the others injected
    pd.testing.assert_frame_equal(table.to_pandas(), expected)


# ---- the engine's download ---------------------------------------------------------------------------

@pytest.mark.parametrize("values", [
    pytest.param(np.arange(-5, 70, dtype=np.int64), id="int64"),
    pytest.param(np.linspace(-1, 1, 33, dtype=np.float32), id="float32"),
    pytest.param(np.array([True, False, True]), id="bool"),
    pytest.param(np.array([], dtype=np.uint32), id="empty"),
])
@pytest.mark.parametrize("on_queue", [False, True], ids=["engine queue", "caller's queue"])
def test_download_into_fills_the_array_as_to_numpy_does(values, on_queue, operation_device, operation_queue):
    tensor = vg.from_numpy(values, device=operation_device)
    out = np.full_like(values, 1)
    assert _engine.download_into(tensor, out, operation_queue if on_queue else None) is None
    np.testing.assert_array_equal(out, tensor.to_numpy())
    np.testing.assert_array_equal(out, values)


def read_only(count):
    array = np.zeros(count, np.int64)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("out, error, message", [
    pytest.param(np.zeros(2, np.int64), vg.InvalidArgumentError,
                 "download_into failed: the host array holds 16 bytes, the tensor 24", id="too small"),
    pytest.param(np.zeros(4, np.int64), vg.InvalidArgumentError,
                 "download_into failed: the host array holds 32 bytes, the tensor 24", id="too large"),
    pytest.param(read_only(3), ValueError, "buffer source array is read-only", id="read-only"),
    pytest.param(np.zeros(6, np.int64)[::2], ValueError, "ndarray is not C-contiguous", id="strided"),
    pytest.param(bytes(24), BufferError, "Object is not writable.", id="bytes"),
])
def test_download_into_refuses_what_it_cannot_fill(out, error, message, operation_device):
    tensor = vg.from_numpy(np.arange(3, dtype=np.int64), device=operation_device)
    before = out.copy() if isinstance(out, np.ndarray) else out
    with pytest.raises(error) as raised:
        _engine.download_into(tensor, out)
    assert str(raised.value) == message
    np.testing.assert_array_equal(out, before)


def test_download_into_refuses_a_closed_tensor(operation_device):
    tensor = vg.from_numpy(np.arange(3, dtype=np.int64), device=operation_device)
    tensor.close()
    with pytest.raises(vg.InvalidHandleError) as raised:
        _engine.download_into(tensor, np.zeros(3, np.int64))
    assert str(raised.value) == "download_into failed: tensor is closed"
