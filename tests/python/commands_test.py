"""The package's table of command fields against the host's command rows in protocol/: each
host command the package knows takes exactly the fields its row gives a script (and "view"),
and the package knows every one.

CTest gives FLASHHOST_SOURCE (the source tree) and puts the package's folder on the path.
"""

import os
import re
import unittest

from flashplay import session

SOURCE = os.environ["FLASHHOST_SOURCE"]
ROWS = os.path.join(SOURCE, "protocol", "include", "protocol", "commands.h")

ROW = re.compile(r'detail::Row\(\s*command::(\w+),\s*"(\w+)",\s*\{(.*?)\}\)', re.S)
ARG = re.compile(r'\{ArgKind::k(\w+),\s*"(\w+)"(?:,\s*kOptional)?\}')


def host_commands():
    """{script name: the fields of its arguments, in order} from the rows."""
    with open(ROWS, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("kCommands[] = {"):]
    table = table[:table.index("\n};\n")]
    rows = {}
    for _, script, args in ROW.findall(table):
        fields = []
        for kind, field in ARG.findall(args):
            # A size is given as width and height.
            fields += ["width", "height"] if kind == "Size" else [field]
        rows[script] = fields
    # Every row was read: a row this reader misses would go unchecked.
    if len(rows) != table.count("detail::Row("):
        raise AssertionError("read %d of the %d rows of %s"
                             % (len(rows), table.count("detail::Row("), ROWS))
    return rows


class CommandFieldsTest(unittest.TestCase):
    def test_every_host_command_has_the_fields_of_its_row(self):
        rows = host_commands()
        self.assertIn("create", rows)
        self.assertEqual(rows["create"], ["width", "height", "transparent"])
        for script, fields in rows.items():
            with self.subTest(command=script):
                self.assertIn(script, session._FIELDS, "the package does not know %s" % script)
                self.assertEqual(session._FIELDS[script], frozenset(fields) | {"view"})


if __name__ == "__main__":
    unittest.main()
