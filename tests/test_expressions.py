"""Expressions (vorentil_gpu.field, scalar) in Table.filter and Table.select against pyarrow's
Table.filter with pyarrow.compute expressions and its dataset projections, on every backend; one
kernel per output, built once per tree shape; refusals before any device work; pickling and repr."""

import math
import pickle

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
ds = pytest.importorskip("pyarrow.dataset")

import vorentil_gpu as vg
from vorentil_gpu import _engine, testing
from vorentil_gpu import compute as vc


def make_table(rng, rows=300, fp64=True):
    """Columns of every kind; "b" is double, or float on devices without 64-bit floats."""
    nulls = lambda: rng.random(rows) < 0.15  # noqa: E731
    floats = rng.standard_normal(rows) * 10
    if not fp64:
        floats = floats.astype(np.float32)
    floats[rng.random(rows) < 0.05] = math.nan
    return pa.table({
        "a": pa.array(rng.integers(-20, 20, rows), mask=nulls()),
        "b": pa.array(floats, mask=nulls()),
        "i8": pa.array(rng.integers(-128, 128, rows).astype(np.int8), mask=nulls()),
        "u16": pa.array(rng.integers(0, 2**16, rows).astype(np.uint16)),
        "f": pa.array(rng.standard_normal(rows).astype(np.float32), mask=nulls()),
        "flag": pa.array(rng.random(rows) < 0.5, mask=nulls()),
        "t": pa.array(rng.integers(0, 2 * 10**9, rows), mask=nulls()).view(pa.timestamp("s")),
    })


def has_fp64(device):
    return _engine.kernel_target(vg.from_numpy(np.zeros(1, np.int32), device=device))["has_fp64"]


@pytest.fixture
def arrow_table(rng, operation_device):
    return make_table(rng, fp64=has_fp64(operation_device))


def device_table(arrow_table, device):
    # Made in each test rather than by a fixture: the session's leak check runs before the last
    # test's fixtures are released.
    return vg.Table.from_arrow(arrow_table, device=device)


class PyarrowExpressions:
    """pyarrow.compute as expressions take it: the functions whose Python wrappers refuse
    Expressions (and_, or_, is_in) called by their registered names."""

    def __getattr__(self, name):
        return getattr(pc, name)

    @staticmethod
    def and_(*args):
        return pc.Expression._call("and", list(args))

    @staticmethod
    def or_(*args):
        return pc.Expression._call("or", list(args))

    @staticmethod
    def is_in(values, value_set, skip_nulls=False):
        return pc.Expression._call("is_in", [values], pc.SetLookupOptions(value_set, skip_nulls=skip_nulls))


PC = PyarrowExpressions()

# Each condition written once over (field, scalar, compute module), so that the same text builds
# ours and pyarrow's expression.
CONDITIONS = [
    lambda F, S, C: F("a") > 0,
    lambda F, S, C: (F("a") > 0) & F("b").is_valid(),
    lambda F, S, C: (F("a") < -5) | (F("b") >= 2.5),
    lambda F, S, C: C.xor(~F("flag"), F("i8") == 3),
    lambda F, S, C: C.is_in(F("a"), value_set=pa.array([1, 2, 3, None])),
    lambda F, S, C: C.and_(C.greater(C.multiply(F("a"), F("i8")), 10), C.is_finite(F("b"))),
    lambda F, S, C: C.if_else(F("flag"), F("a") > 0, F("f") < 0.5),
    lambda F, S, C: C.is_null(F("b"), nan_is_null=True),
    lambda F, S, C: C.greater(C.add(F("u16"), F("i8")), S(30000)),
    lambda F, S, C: C.equal(C.year(F("t")), 2001) | C.less(C.hour(F("t")), 3),
    lambda F, S, C: C.less_equal(C.coalesce(F("b"), F("f"), 0.0), C.sqrt(C.abs(F("f")))),
    lambda F, S, C: C.not_equal((F("f") * 10).cast("int64", safe=False), F("a")),
]


@pytest.mark.parametrize("condition", CONDITIONS)
def test_filter_keeps_the_rows_pyarrow_keeps(operation_device, arrow_table, condition):
    table = device_table(arrow_table, operation_device)
    ours = table.filter(condition(vg.field, vg.scalar, vc))
    theirs = arrow_table.filter(condition(pc.field, pc.scalar, PC))
    assert_tables_close(ours.to_arrow(), theirs, rtol=0)


# Derived columns: the plain (wrapping) functions, which pyarrow's projections compute when named.
PROJECTIONS = {
    "total": lambda F, S, C: C.add(C.multiply(F("a"), 2), F("b")),
    "ratio": lambda F, S, C: C.divide(F("a"), F("b")),
    "wrapped": lambda F, S, C: C.multiply(F("i8"), 3),
    "narrow": lambda F, S, C: C.add(F("f"), 2.5),
    "chosen": lambda F, S, C: C.if_else(C.greater(F("a"), 0), F("i8"), F("u16")),
    "log": lambda F, S, C: C.ln(C.add(C.abs(F("b")), 1)),
    "rounded": lambda F, S, C: C.round(F("b"), 2),
    "span": lambda F, S, C: C.subtract(F("t"), F("t")),
    "dow": lambda F, S, C: C.day_of_week(F("t")),
    "largest": lambda F, S, C: C.max_element_wise(F("a"), F("i8"), skip_nulls=False),
}


def assert_tables_close(ours, theirs, rtol=None):
    assert ours.schema == theirs.schema
    for name in theirs.column_names:
        got, expected = ours.column(name).combine_chunks(), theirs.column(name).combine_chunks()
        assert got.is_null().equals(expected.is_null()), name
        if pa.types.is_floating(expected.type):
            g = got.to_numpy(zero_copy_only=False)
            e = expected.to_numpy(zero_copy_only=False)
            if rtol is None:
                rtol = 2e-6 if expected.type == pa.float32() else 1e-14
            np.testing.assert_allclose(g, e, rtol=rtol, equal_nan=True)
        else:
            assert got.equals(expected), name


def test_select_computes_what_pyarrow_projections_compute(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    ours = table.select({name: build(vg.field, vg.scalar, vc) for name, build in PROJECTIONS.items()})
    theirs = ds.dataset(arrow_table).to_table(
        columns={name: build(pc.field, pc.scalar, PC) for name, build in PROJECTIONS.items()})
    assert_tables_close(ours.to_arrow(), theirs)


def test_filter_then_select_is_the_step_by_step_result(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    condition = (vg.field("a") > 0) & vg.field("b").is_valid()
    derived = {"c": vg.field("a") * 2 + vg.field("b"), "d": vg.field("a") / vg.field("b"), "a": "a"}
    ours = table.filter(condition).select(derived).to_arrow()
    kept = arrow_table.filter((pc.field("a") > 0) & pc.field("b").is_valid())
    theirs = pa.table({"c": pc.add(pc.multiply(kept["a"], 2), kept["b"]), "d": pc.divide(kept["a"], kept["b"]),
                       "a": kept["a"]})
    assert_tables_close(ours, theirs)
    # The same functions, one Column at a time.
    a, b = table.column("a"), table.column("b")
    mask = vc.and_kleene(vc.greater(a, 0), vc.is_valid(b))
    step = vc.add(vc.multiply(a.filter(mask), 2), b.filter(mask))
    assert_tables_close(pa.table({"c": step.to_arrow()}), ours.select(["c"]), rtol=0)


class LaunchLog:
    """The generated kernels launched meanwhile (their keys)."""

    def __init__(self, monkeypatch):
        self.keys = []
        original = _engine.run_generated

        def logged(*args, **kwargs):
            self.keys.append(args[1])
            return original(*args, **kwargs)

        monkeypatch.setattr(_engine, "run_generated", logged)


def test_a_fused_filter_and_select_builds_one_program_per_output_and_launches_nothing_per_node(
        operation_device, arrow_table, monkeypatch):
    table = device_table(arrow_table, operation_device)
    from vorentil_gpu import _expressions

    log = LaunchLog(monkeypatch)
    generated = []
    original = _expressions._generate
    monkeypatch.setattr(_expressions, "_generate", lambda *args: generated.append(1) or original(*args))
    condition = ((vg.field("a") * 3 - 1 > vg.field("i8")) & (vg.field("b") < 100.5)) | vg.field("flag")
    derived = {"c": (vg.field("a") * 2 + vg.field("b")) / (vg.field("f") - 7), "d": vc.sqrt(abs(vg.field("b")) + 1)}
    table.filter(condition).select(derived)
    assert len(log.keys) == 3  # the condition, then one kernel per derived column
    assert len(generated) == len(set(log.keys)) == 3
    # The same shapes with new scalars and new data: nothing generated, the same three kernels
    # (which the engine built under these keys) run again.
    other = vg.Table.from_arrow(make_table(np.random.default_rng(5), 500, has_fp64(operation_device)),
                                device=operation_device)
    condition = ((vg.field("a") * 5 - 2 > vg.field("i8")) & (vg.field("b") < -3.25)) | vg.field("flag")
    derived = {"c": (vg.field("a") * 7 + vg.field("b")) / (vg.field("f") - 1), "d": vc.sqrt(abs(vg.field("b")) + 9)}
    other.filter(condition).select(derived)
    assert len(generated) == 3
    assert log.keys[3:] == log.keys[:3]


def test_a_field_used_twice_is_one_input(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    from vorentil_gpu import _expressions

    bound = _expressions.bind(vg.field("a") * vg.field("a") + vg.field("a"), _expressions._resolver(table))
    assert len(bound.columns) == 1


@pytest.mark.parametrize("expression,error,message", [
    (vg.field("missing") > 1, KeyError, "No match for FieldRef.Name(missing) in {schema}"),
    (vg.field("flag") + 1, TypeError, "Function 'add' has no kernel matching input types (bool, int8)"),
    (vg.field("a") + 1, TypeError, "Filter expression must evaluate to bool, but (a + 1) evaluates to int64"),
    (vg.field("t") > vg.field("a"), TypeError,
     "Function 'greater' has no kernel matching input types (timestamp[s], int64)"),
    (vc.and_(vg.field("a"), vg.field("flag")), TypeError,
     "Function 'and' has no kernel matching input types (int64, bool)"),
])
def test_refusals_come_before_any_device_work(operation_device, arrow_table, monkeypatch, expression, error,
                                             message):
    table = device_table(arrow_table, operation_device)
    log = LaunchLog(monkeypatch)
    with pytest.raises(error) as raised:
        table.filter(expression)
    schema = "\n".join(f"{column.name}: {column.type}" for column in arrow_table.schema)
    assert raised.value.args[0] == message.format(schema=schema)
    assert log.keys == []


def test_select_refuses_a_missing_column_before_computing_any_output(operation_device, arrow_table, monkeypatch):
    table = device_table(arrow_table, operation_device)
    log = LaunchLog(monkeypatch)
    with pytest.raises(KeyError):
        table.select({"ok": vg.field("a") + 1, "bad": vg.field("nope") * 2})
    assert log.keys == []


def test_errors_of_checked_functions_and_casts_in_expressions(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    with pytest.raises(ValueError) as raised:
        table.select({"x": vc.multiply_checked(vg.field("i8"), 100)})
    assert str(raised.value) == "overflow"
    with pytest.raises(ValueError) as raised:
        table.select({"x": vg.field("b").cast("int32")})
    with pytest.raises(pa.ArrowInvalid) as theirs:
        ds.dataset(arrow_table).to_table(columns={"x": pc.field("b").cast("int32")})
    assert str(raised.value) == str(theirs.value)


def test_expressions_are_plain_data(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    expression = (vg.field("a") > 0) & vc.is_in(vg.field("i8"), value_set=[1, 2]) | ~vg.field("flag").is_null()
    copy = pickle.loads(pickle.dumps(expression))
    assert copy.equals(expression)
    assert repr(copy) == repr(expression)
    assert_tables_close(table.filter(copy).to_arrow(), table.filter(expression).to_arrow(), rtol=0)


@pytest.mark.parametrize("build,text", [
    (lambda: (vg.field("a") > 0) & vg.field("b").is_valid(), "((a > 0) and is_valid(b))"),
    (lambda: vg.field("a") * 2 + vg.field("b"), "((a * 2) + b)"),
    (lambda: vc.round(vg.field("b"), 2), "round(b, ndigits=2)"),
    (lambda: vc.is_in(vg.field("a"), value_set=[1, None]), "is_in(a, skip_nulls=False, value_set=[1, null])"),
    (lambda: -vg.scalar(1.5) / vg.field("x"), "(negate(1.5) / x)"),
])
def test_repr_is_readable(build, text):
    assert repr(build()) == f"<vorentil_gpu.Expression {text}>"


def test_functions_given_expressions_return_expressions():
    assert isinstance(vc.add(vg.field("a"), 1), vg.Expression)
    assert isinstance(vc.if_else(vg.field("c"), 1, vg.field("d")), vg.Expression)
    assert isinstance(vc.cast(vg.field("a"), pa.int8()), vg.Expression)


def test_an_expression_has_no_truth_value():
    with pytest.raises(ValueError) as raised:
        bool(vg.field("a") > 1)
    assert str(raised.value).startswith("An Expression cannot be evaluated to python True or False.")


def test_literals_type_as_in_pyarrow_projections(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    projections = {
        "i8_plus_1": lambda F, S, C: C.add(F("i8"), 1),
        "i8_plus_300": lambda F, S, C: C.add(F("i8"), 300),
        "u16_minus_1": lambda F, S, C: C.subtract(F("u16"), 1),
        "f_times_2_5": lambda F, S, C: C.multiply(F("f"), 2.5),
        "f_times_0_1": lambda F, S, C: C.multiply(F("f"), 0.1),
        "both_literals": lambda F, S, C: C.if_else(F("flag"), 1, 2),
        "null_literal": lambda F, S, C: C.add(F("a"), S(None)),
    }
    if not has_fp64(operation_device):
        del projections["f_times_0_1"]  # a double result, which such a device refuses
    ours = table.select({name: build(vg.field, vg.scalar, vc) for name, build in projections.items()})
    theirs = ds.dataset(arrow_table).to_table(
        columns={name: build(pc.field, pc.scalar, PC) for name, build in projections.items()})
    assert_tables_close(ours.to_arrow(), theirs)


def test_many_scalars_and_columns_in_one_kernel(operation_device, arrow_table):
    table = device_table(arrow_table, operation_device)
    # More constants than a launch passes directly: they travel in a buffer.
    build = lambda F, S, C: sum((C.multiply(F("a"), k) for k in range(1, 14)), S(0))  # noqa: E731
    ours = table.select({"x": build(vg.field, vg.scalar, vc)})
    theirs = ds.dataset(arrow_table).to_table(columns={"x": build(pc.field, pc.scalar, PC)})
    assert_tables_close(ours.to_arrow(), theirs)


def test_an_expression_too_wide_for_one_launch_is_refused_before_device_work(operation_device, monkeypatch):
    columns = [vg.Column.from_arrow(pa.array([None, i], pa.int32()), device=operation_device) for i in range(40)]
    words = _engine.kernel_target(columns[0].values)["max_argument_bytes"] // 8
    log = LaunchLog(monkeypatch)
    with pytest.raises(ValueError) as raised:
        vc.coalesce(*columns)
    assert str(raised.value) == (f"the expression reads 40 columns: its kernel would take 82 buffers, and a launch on "
                                 f"this device takes {words - 2} buffers and constants at most; split it into several "
                                 "expressions")
    assert log.keys == []
    # Half as many fit on every device.
    assert vc.coalesce(*columns[:5]).to_arrow().to_pylist() == [None, 0]
