"""Validate a small, realistic customer frame and print what the report says."""

import numpy as np

import _qev_vetra as qv


def make_frame(n=400, seed=7):
    rng = np.random.default_rng(seed)
    age = rng.normal(41.0, 12.0, n).round(1)
    age[rng.choice(n, 37, replace=False)] = np.nan  # missing ages
    income = rng.lognormal(10.5, 0.6, n)
    income[:3] = [2.5e7, 3.1e7, 4.4e7]  # a few extreme incomes
    visits = rng.poisson(3, n).astype(np.int64)
    churned = rng.random(n) < 0.2
    regions = ["north", "south", "east", "west", "NA"]
    region = [regions[i] for i in rng.integers(0, len(regions), n)]
    email = [f"user{i}@example.com" if i % 9 else None for i in range(n)]
    return {
        "customer_id": np.arange(n, dtype=np.int64),
        "age": age,
        "income": income,
        "visits": visits,
        "churned": churned,
        "region": region,
        "email": email,
    }


def main():
    frame = make_frame()
    report = qv.validate_dataframe(
        frame, label="customers", options={"null_masks": {"visits": [4, 8, 15, 16, 23, 42]}}
    )
    print(repr(report))
    print("severity counts:", report.severity_counts)
    print("codes:", report.finding_codes())
    print(report.to_json())


if __name__ == "__main__":
    main()
