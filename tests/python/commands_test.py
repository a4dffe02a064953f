"""The host's command rows in protocol/ against what else lists the commands: the package's
table of command fields (each host command takes exactly the fields its row gives a script,
and "view", and the package knows every one), docs/protocol.md's table of commands (each
row's id with the kinds of its values, in order, and no other id) and docs/scripting.md's
(each command with the fields of its row).

CTest gives FLASHHOST_SOURCE (the source tree) and puts the package's folder on the path.
"""

import os
import re
import unittest

from flashplay import session

SOURCE = os.environ["FLASHHOST_SOURCE"]
ROWS = os.path.join(SOURCE, "protocol", "include", "protocol", "commands.h")
IDS = os.path.join(SOURCE, "protocol", "include", "protocol", "ids.h")
DOC = os.path.join(SOURCE, "docs", "protocol.md")
SCRIPTING = os.path.join(SOURCE, "docs", "scripting.md")

ROW = re.compile(r'detail::Row\(\s*command::(\w+),\s*"(\w+)",\s*\{(.*?)\}\)', re.S)
ARG = re.compile(r'\{ArgKind::k(\w+),\s*"(\w+)"(?:,\s*kOptional)?\}')


# The wire kind each argument kind travels as (WireTag), as the doc names it.
WIRE = {"Int32": "int32", "Switch": "int32", "UInt32": "uint32", "Long32": "long32",
        "ULong32": "ulong32", "String": "string", "Size": "size"}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def rows():
    """[(id constant, script name, [(kind, field)])] of the rows, in order."""
    text = read(ROWS)
    table = text[text.index("kCommands[] = {"):]
    table = table[:table.index("\n};\n")]
    found = [(constant, script, ARG.findall(args)) for constant, script, args in ROW.findall(table)]
    # Every row was read: a row this reader misses would go unchecked.
    if len(found) != table.count("detail::Row("):
        raise AssertionError("read %d of the %d rows of %s"
                             % (len(found), table.count("detail::Row("), ROWS))
    return found


def command_ids():
    """{id constant: its value} of ids.h's command namespace."""
    text = read(IDS)
    block = text[text.index("namespace command {"):text.index("}  // namespace command")]
    return {name: int(value, 16) for name, value in
            re.findall(r"constexpr std::uint32_t (k\w+) = (0x[0-9A-Fa-f]+);", block)}


def documented_commands():
    """{id: [kinds of its values]} of docs/protocol.md's table of commands."""
    text = read(DOC)
    section = text[text.index("### Commands"):]
    section = section[:section.index("\n#", 1)]
    table = {}
    for number, values in re.findall(r"^\| (0x[0-9A-Fa-f]+) \| [^|]+ \| ([^|]+) \|$", section, re.M):
        table[int(number, 16)] = re.findall(r"\b(u?(?:int|long)32|string|size)\b", values)
    return table


def scripted_commands():
    """{script name: the fields named in its row} of docs/scripting.md's table of commands."""
    table = {}
    for names, fields in re.findall(r"^\| (`\w+`(?:, `\w+`)*) \|([^|]*)\|", read(SCRIPTING), re.M):
        for name in re.findall(r"`(\w+)`", names):
            table.setdefault(name, set()).update(re.findall(r"`(\w+)`", fields))
    return table


def host_commands():
    """{script name: the fields of its arguments, in order} from the rows."""
    table = {}
    for _, script, args in rows():
        fields = []
        for kind, field in args:
            # A size is given as width and height.
            fields += ["width", "height"] if kind == "Size" else [field]
        table[script] = fields
    return table


class CommandFieldsTest(unittest.TestCase):
    def test_every_host_command_has_the_fields_of_its_row(self):
        rows = host_commands()
        self.assertIn("create", rows)
        self.assertEqual(rows["create"], ["width", "height", "transparent"])
        for script, fields in rows.items():
            with self.subTest(command=script):
                self.assertIn(script, session._FIELDS, "the package does not know %s" % script)
                self.assertEqual(session._FIELDS[script], frozenset(fields) | {"view"})


class CommandDocTest(unittest.TestCase):
    def test_the_scripting_doc_names_every_host_command_with_its_fields(self):
        documented = scripted_commands()
        self.assertEqual(documented.get("load_movie"), {"layer", "url"})
        for script, fields in host_commands().items():
            with self.subTest(command=script):
                self.assertIn(script, documented, "docs/scripting.md leaves out %s" % script)
                self.assertLessEqual(set(fields), documented[script])

    def test_the_doc_lists_every_row_with_the_kinds_of_its_values(self):
        ids = command_ids()
        documented = documented_commands()
        self.assertEqual(documented.get(0x10008), ["size", "int32"])
        listed = set()
        for constant, script, args in rows():
            with self.subTest(command=script):
                self.assertIn(constant, ids)
                number = ids[constant]
                listed.add(number)
                self.assertIn(number, documented, "docs/protocol.md leaves out 0x%X" % number)
                self.assertEqual(documented[number], [WIRE[kind] for kind, _ in args])
        self.assertEqual(set(documented), listed, "docs/protocol.md lists ids no row has")


if __name__ == "__main__":
    unittest.main()
