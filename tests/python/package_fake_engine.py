"""A stand-in for the native module qev_vetra._engine, for tests of the
package's wiring only: it records every call and answers with the shapes the
native module returns, computing reports through _qev_vetra on the table
turned back into NumPy arrays, lists and null masks."""

import json

import numpy as np
import pyarrow as pa

import _qev_vetra


def table_to_dict(table):
    t = table if isinstance(table, pa.Table) else pa.RecordBatchReader.from_stream(table).read_all()
    data, masks = {}, {}
    for field, col in zip(t.schema, t.columns):
        nulls = [i for i, v in enumerate(col.is_null().to_pylist()) if v]
        typ = field.type
        if pa.types.is_floating(typ) or pa.types.is_null(typ):
            data[field.name] = np.array([np.nan if v is None else v for v in col.to_pylist()], dtype=np.float64)
            continue
        if pa.types.is_integer(typ):
            data[field.name] = np.array([0 if v is None else v for v in col.to_pylist()], dtype=np.int64)
        elif pa.types.is_boolean(typ):
            data[field.name] = np.array([False if v is None else v for v in col.to_pylist()], dtype=bool)
        elif pa.types.is_string(typ) or pa.types.is_large_string(typ):
            data[field.name] = ["" if v is None else v for v in col.to_pylist()]
        else:
            raise TypeError(f"fake engine: column `{field.name}` of type {typ} is not handled")
        if nulls:
            masks[field.name] = nulls
    return data, masks


class FakeEngine:
    def __init__(self):
        self.calls = []
        self.units = {}

    def validate(self, table, *, label, options, threads=1, progress=None):
        self.calls.append(("validate", dict(label=label, options=options, threads=threads, progress=progress)))
        data, masks = table_to_dict(table)
        for name, rows in options.get("null_masks", {}).items():
            masks[name] = sorted(set(masks.get(name, [])) | set(rows))
        if progress is not None:
            progress(0, 2)
            progress(2, 2)
        text = _qev_vetra.validate_dataframe(data, label=label, options={"null_masks": masks}).to_json()
        digest = [(name, 0.0, 1, True, False, ()) for name in sorted(data)]
        lineage = None
        if options.get("per_value_lineage"):
            lineage = [("s", "Apple", [("Lowercase", (), "apple", ("apple",))])]
        return text, digest, lineage

    def compare_drift(self, train, test, *, config, threads=1, progress=None):
        self.calls.append(("compare_drift", dict(config=config, threads=threads, progress=progress)))
        a, _ = table_to_dict(train)
        b, _ = table_to_dict(test)
        r = _qev_vetra.compare_drift(a, b, config)
        doc = {
            "n_train": r.n_train,
            "n_test": r.n_test,
            "shared_columns": r.shared_columns,
            "train_only_columns": r.train_only_columns,
            "test_only_columns": r.test_only_columns,
            "findings": [],
            "report_json": r.to_json(),
        }
        return json.dumps(doc)

    def causal_guardrail(self, table, *, target_column, config, label_text, interpret_model_explanation_as_causal):
        self.calls.append(("causal_guardrail", dict(target_column=target_column, config=config,
                                                    label_text=label_text,
                                                    interpret=interpret_model_explanation_as_causal)))
        return json.dumps({
            "warnings": [{"id": "00000000000000aa", "kind": "StrongCorrelationNoIntervention", "severity": "warning",
                          "message": "x and y show |r|=1.000 ≥ 0.70; this is association, not causation",
                          "columns": ["x", "y"], "r": 1.0,
                          "assumptions": ["correlation is computed from observational data only"]}],
            "correlations": [{"a": "x", "b": "y", "r": 1.0, "n": 4}],
            "confounder_hints": [],
        })

    def detect_temporal_issues(self, table, *, time_col, max_timestamp, gap_threshold):
        self.calls.append(("detect_temporal_issues", dict(time_col=time_col, max_timestamp=max_timestamp,
                                                          gap_threshold=gap_threshold)))
        return self.units.get(time_col, "l"), "[]"

    def column_unit(self, table, column):
        self.calls.append(("column_unit", dict(column=column)))
        t = table if isinstance(table, pa.Table) else pa.table(table)
        if column not in t.column_names:
            raise ValueError(f"time column `{column}` not found")
        return self.units[column]
