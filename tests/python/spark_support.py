"""Spark DataFrames whose partitions hold exactly the given Arrow tables, and
the rows of a DataFrame as Arrow (the spark session fixture is in conftest.py)."""

import pyarrow as pa

_DDL = {pa.int64(): "long", pa.float64(): "double", pa.string(): "string", pa.bool_(): "boolean"}


def spark_table(table):
    """The table as Spark carries it: dictionary as text, times in UTC microseconds."""
    columns = []
    for field, column in zip(table.schema, table.columns):
        if pa.types.is_dictionary(field.type):
            column = column.cast(pa.string())
        elif pa.types.is_timestamp(field.type):
            column = column.cast(pa.timestamp("us", tz="UTC"))
        columns.append(column)
    return pa.table(columns, names=table.column_names)


def spark_schema(table):
    """The DDL schema of spark_table(table)."""
    fields = []
    for field in spark_table(table).schema:
        kind = "timestamp" if pa.types.is_timestamp(field.type) else _DDL[field.type]
        fields.append(f"`{field.name}` {kind}")
    return ", ".join(fields)


def frame_of(spark, parts):
    """A DataFrame whose partition i holds exactly the rows of parts[i] (one schema)."""
    blobs = []
    for part in parts:
        sink = pa.BufferOutputStream()
        t = spark_table(part)
        with pa.ipc.new_stream(sink, t.schema) as writer:
            writer.write_table(t)
        blobs.append(sink.getvalue().to_pybytes())

    def load(batches):  # runs on the executors; a closure, so it travels by value
        for batch in batches:
            for i in batch.column(0).to_pylist():
                yield from pa.ipc.open_stream(blobs[i]).read_all().to_batches()

    return spark.range(0, len(parts), 1, len(parts)).mapInArrow(load, spark_schema(parts[0]))


def rows_of(df):
    if hasattr(df, "toArrow"):
        return df.toArrow()
    return pa.Table.from_batches(df._collect_as_arrow())
