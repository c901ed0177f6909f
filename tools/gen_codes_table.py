"""Print the finding-code catalogue (qev_vetra.CODES) as the Markdown table the README carries.

Rerun after changing python/qev_vetra/_codes.py and paste the output into the README section
"Finding codes":

    PYTHONPATH=python:build/dev python3 tools/gen_codes_table.py
"""

from qev_vetra._codes import markdown_table

if __name__ == "__main__":
    print(markdown_table())
