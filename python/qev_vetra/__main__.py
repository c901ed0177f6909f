"""`python -m qev_vetra`: the `qev-vetra` command line."""

from qev_vetra.cli import run

if __name__ == "__main__":
    run()
