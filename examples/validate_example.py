"""Validate a small, realistic customer table with qev_vetra and print what the report says."""

from __future__ import annotations

from typing import Any

import numpy as np
import pyarrow as pa

import qev_vetra as qv


def make_table(n: int = 400, seed: int = 7) -> pa.Table:
    rng = np.random.default_rng(seed)
    age = rng.normal(41.0, 12.0, n).round(1)
    age[rng.choice(n, 37, replace=False)] = np.nan  # missing ages
    age[5] = -3.0  # an impossible age
    income = rng.lognormal(10.5, 0.6, n)
    income[:3] = [2.5e7, 3.1e7, 4.4e7]  # a few extreme incomes
    visits: list[Any] = [int(v) for v in rng.poisson(3, n)]
    for row in (4, 8, 15, 16, 23, 42):
        visits[row] = None  # unknown visit counts: Arrow nulls, not zeros
    regions = ["north", "south", "east", "west", "NA"]
    region = [regions[i] for i in rng.integers(0, len(regions), n)]
    email = [f"user{i}@example.com" if i % 9 else None for i in range(n)]
    customer_id = np.arange(n, dtype=np.int64)
    customer_id[10] = customer_id[11]  # a repeated key
    return pa.table(
        {
            "customer_id": customer_id,
            "age": age,
            "income": income,
            "visits": pa.array(visits, type=pa.int64()),
            "churned": rng.random(n) < 0.2,
            "region": pa.array(region).dictionary_encode(),
            "email": email,
        }
    )


def main() -> None:
    table = make_table()
    report = qv.validate(
        table,
        label="customers",
        key_column="customer_id",
        expected_schema={"customer_id": "Int", "age": "Float", "income": "Float", "visits": "Int"},
        rules=[qv.Range("age", 0, 120), qv.Positive("income")],
    )
    print(repr(report))
    print("severity counts:", dict(report.severity_counts))
    print("warnings and errors:")
    for finding in report.at_least("warning"):
        print(f"  {finding.severity:7} {finding.code} {finding.column or '-':12} {finding.message}")
    digest = report.column_digest or {}
    for name, column in digest.items():
        print(f"  digest {name}: missing {column.missing_rate:.3f}, {column.distinct_count} distinct")
    gate = qv.apply_policy(report, {"requirements": [{"code": "E9004"}, {"code": "E9014", "operator": "le", "threshold": 5}]})
    print(repr(gate))
    print(report.to_json())


if __name__ == "__main__":
    main()
