"""pyarrow types from the type strings Column.type reports, for tests that build their data by name."""

import pyarrow as pa


def arrow_type(name):
    if name.startswith("timestamp"):
        unit, _, zone = name[len("timestamp["):-1].partition(", tz=")
        return pa.timestamp(unit, zone or None)
    if name.startswith("duration"):
        return pa.duration(name[len("duration["):-1])
    if name == "date32[day]":
        return pa.date32()
    return pa.type_for_alias(name)
