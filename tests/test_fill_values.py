"""Column.fill_null's value conversion against pyarrow.compute.fill_null on the same column and value:
what both take fills alike, what pyarrow refuses is refused, and where this package is stricter
(values pyarrow changes on the way in) the refusal is a ValueError or TypeError naming the value."""

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vorentil_gpu as vg

ARROW_TYPES = {"int32": pa.int32(), "int64": pa.int64(), "float32": pa.float32(), "bool": pa.bool_()}


def nullable(type_name):
    """Three rows of `type_name`, the middle one null."""
    values = [True, None, False] if type_name == "bool" else [1, None, 3]
    return pa.array(values, ARROW_TYPES[type_name])


# (column type, fill value) that both pyarrow and the package take, filling the null alike.
ACCEPTED = [
    ("int32", 7), ("int32", np.int8(-3)), ("int32", pa.scalar(7, pa.int32())), ("int32", pa.scalar(7, pa.uint8())),
    ("int32", pa.scalar(2**31 - 1, pa.int64())),
    ("int64", -(2**63)), ("int64", np.uint32(2**32 - 1)), ("int64", pa.scalar(2**40, pa.int64())),
    ("float32", 0.25), ("float32", 5), ("float32", True), ("float32", float("inf")), ("float32", float("-inf")),
    ("float32", np.float64(2.5)), ("float32", np.float16(1.5)), ("float32", 2**24), ("float32", -(2**24)),
    ("float32", 3.4028234663852886e38),
    # These raised "must be a number, not FloatScalar".
    ("float32", pa.scalar(5, pa.float32())), ("float32", pa.scalar(2.5, pa.float64())),
    ("float32", pa.scalar(7, pa.int32())), ("float32", pa.scalar(True)),
    ("bool", True), ("bool", np.bool_(False)), ("bool", pa.scalar(False)),
]


@pytest.mark.parametrize("type_name,value", ACCEPTED)
def test_values_pyarrow_takes_fill_alike(type_name, value, operation_device):
    array = nullable(type_name)
    expected = pc.fill_null(array, value)
    got = vg.Column.from_arrow(array, device=operation_device).fill_null(value).to_arrow()
    assert got.type == expected.type and got.to_pylist() == expected.to_pylist()


def test_nan_fills_a_float32_column_as_pyarrow_does(operation_device):
    array = nullable("float32")
    got = vg.Column.from_arrow(array, device=operation_device).fill_null(float("nan")).to_arrow()
    assert np.isnan(got.to_numpy(zero_copy_only=False)[1]) and got.null_count == 0
    assert np.isnan(pc.fill_null(array, float("nan")).to_numpy(zero_copy_only=False)[1])


HUGE = 10**400

# (column type, fill value, error, message) that pyarrow refuses too.
REFUSED_BY_BOTH = [
    # A bool is not an integer to pyarrow; these were taken as 1.
    ("int32", True, TypeError, "fill value for an int32 column must be an integer, not bool"),
    ("int64", False, TypeError, "fill value for an int64 column must be an integer, not bool"),
    ("int32", pa.scalar(True), TypeError, "fill value for an int32 column must be an integer, not bool"),
    ("int32", 2**31, ValueError, "fill value 2147483648 does not fit int32"),
    ("int32", pa.scalar(2**40, pa.int64()), ValueError, "fill value 1099511627776 does not fit int32"),
    ("int64", 2**63, ValueError, "fill value 9223372036854775808 does not fit int64"),
    ("int64", pa.scalar(2**63, pa.uint64()), ValueError, "fill value 9223372036854775808 does not fit int64"),
    ("int32", "5", TypeError, "fill value for an int32 column must be an integer, not str"),
    ("int32", pa.scalar("x"), TypeError, "fill value for an int32 column must be an integer, not str"),
    ("int32", complex(1, 0), TypeError, "fill value for an int32 column must be an integer, not complex"),
    # Integers beyond the ±2**24 float32 holds exactly; this raised OverflowError.
    ("float32", HUGE, ValueError, f"fill value {HUGE} is beyond the integers float32 holds exactly "
                                  "(-16777216 to 16777216)"),
    ("float32", 2**24 + 1, ValueError, "fill value 16777217 is beyond the integers float32 holds exactly "
                                       "(-16777216 to 16777216)"),
    ("float32", pa.scalar(2**25), ValueError, "fill value 33554432 is beyond the integers float32 holds exactly "
                                              "(-16777216 to 16777216)"),
    ("float32", "5", TypeError, "fill value for a float32 column must be a number, not str"),
    ("float32", b"5", TypeError, "fill value for a float32 column must be a number, not bytes"),
    ("float32", complex(1, 0), TypeError, "fill value for a float32 column must be a number, not complex"),
    ("float32", np.complex64(1), TypeError, "fill value for a float32 column must be a number, not complex64"),
    ("bool", 1, TypeError, "fill value for a bool column must be a bool, not int"),
    ("bool", 1.0, TypeError, "fill value for a bool column must be a bool, not float"),
    ("bool", pa.scalar(1, pa.int32()), TypeError, "fill value for a bool column must be a bool, not int"),
    ("bool", "True", TypeError, "fill value for a bool column must be a bool, not str"),
]


@pytest.mark.parametrize("type_name,value,error,message", REFUSED_BY_BOTH)
def test_values_pyarrow_refuses_are_refused(type_name, value, error, message, operation_device):
    array = nullable(type_name)
    with pytest.raises((TypeError, ValueError, OverflowError)):
        pc.fill_null(array, value)
    column = vg.Column.from_arrow(array, device=operation_device)
    with pytest.raises(error) as raised:
        column.fill_null(value)
    assert type(raised.value) is error and str(raised.value) == message


# (column type, fill value, error, message): pyarrow takes these but changes the value (truncating a
# float, making a finite float infinite); the package refuses them.
STRICTER = [
    ("int32", 1.5, TypeError, "fill value for an int32 column must be an integer, not float"),
    ("int64", pa.scalar(2.5, pa.float64()), TypeError, "fill value for an int64 column must be an integer, not float"),
    ("float32", 1e39, ValueError, "fill value 1e+39 does not fit float32"),
    ("float32", np.float64(-1e39), ValueError, "fill value np.float64(-1e+39) does not fit float32"),
    ("float32", pa.scalar(1e39), ValueError, "fill value 1e+39 does not fit float32"),
]


@pytest.mark.parametrize("type_name", ["int32", "float32", "bool"])
def test_a_null_scalar_keeps_the_nulls_as_pyarrow_does(type_name, operation_device):
    array = nullable(type_name)
    scalar = pa.scalar(None, array.type)
    got = vg.Column.from_arrow(array, device=operation_device).fill_null(scalar).to_arrow()
    assert got.equals(pc.fill_null(array, scalar))


@pytest.mark.parametrize("type_name,value,error,message", STRICTER)
def test_values_pyarrow_would_change_are_refused(type_name, value, error, message, operation_device):
    array = nullable(type_name)
    pc.fill_null(array, value)  # pyarrow takes it
    with pytest.raises(error) as raised:
        vg.Column.from_arrow(array, device=operation_device).fill_null(value)
    assert type(raised.value) is error and str(raised.value) == message
