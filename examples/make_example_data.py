"""Writes examples/data/customers.csv: a small customer table with planted problems.

    python3 examples/make_example_data.py        # rewrites the file, byte for byte the same

What a validation run should find in it:
- 8 exact duplicate rows (a re-ingested page of an export);
- the sentinel -999 in `monthly_spend` (5 rows), and "N/A" for unknown cities;
- `plan` is near-constant ("standard" in all but 3 rows);
- `email` holds e-mail addresses (personal data);
- `country` mixes the case of the same country ("Norway", "norway", "NORWAY");
- one import batch wrote the birth year into `age` (45 rows out of range 0..120), which the
  rule in examples/qev-vetra.toml turns into an error finding: the run exits 1.
"""

from __future__ import annotations

import csv
import os
import random

ROWS = 400
FIRST = ["ada", "bo", "carl", "dina", "eli", "frida", "gus", "hanna", "ivar", "jo", "kari", "lars", "mia", "nils",
         "ola", "per", "rut", "siri", "tor", "una", "vera", "william", "yusuf", "zoe"]
LAST = ["berg", "dahl", "haug", "lie", "moe", "nilsen", "strand", "vik", "aas", "holm"]
COUNTRIES = [("Norway", 0.45), ("Sweden", 0.25), ("Denmark", 0.2), ("Finland", 0.1)]
CITIES = {"Norway": ["Oslo", "Bergen", "Trondheim"], "Sweden": ["Stockholm", "Gothenburg"],
          "Denmark": ["Copenhagen", "Aarhus"], "Finland": ["Helsinki", "Tampere"]}
DOMAINS = ["example.com", "example.org", "mail.example.net"]


def rows() -> list[list[object]]:
    rng = random.Random(20261212)
    out: list[list[object]] = []
    for i in range(ROWS):
        first, last = rng.choice(FIRST), rng.choice(LAST)
        country = rng.choices([c for c, _ in COUNTRIES], [w for _, w in COUNTRIES])[0]
        city = rng.choice(CITIES[country])
        spelled = country
        if country == "Norway" and rng.random() < 0.25:
            spelled = rng.choice(["norway", "NORWAY"])
        age = max(18, min(90, int(rng.gauss(41, 12))))
        if 200 <= i < 245:  # the import batch that stored the birth year
            age = 2026 - age
        spend = round(rng.lognormvariate(3.6, 0.5), 2)
        out.append([
            10001 + i,
            f"2025-{1 + i % 12:02d}-{1 + (i * 7) % 28:02d}",
            age,
            spelled,
            city if rng.random() > 0.03 else "N/A",
            "standard",
            f"{first}.{last}{i}@{rng.choice(DOMAINS)}",
            spend,
        ])
    for i in (17, 133, 377):
        out[i][5] = "premium"
    for i in (41, 97, 158, 262, 301):
        out[i][7] = -999
    dupes = [out[i][:] for i in (5, 6, 7, 8, 9, 10, 11, 12)]  # one page exported twice
    return out[:300] + dupes + out[300:]


def main() -> None:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "customers.csv")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["customer_id", "signup_date", "age", "country", "city", "plan", "email", "monthly_spend"])
        w.writerows(rows())
    print(path)


if __name__ == "__main__":
    main()
