"""The package's build backend: a wheel made with the standard library alone.

pip builds a package in an environment of its own with the backend the package names; one
that needs setuptools and wheel needs a package index to fetch them, or, with
--no-build-isolation, an interpreter that has them (Debian's does, pyenv's and most others do
not). This one needs nothing, so that every install line works as printed, offline, with any
python3: ``pip install python/``, with or without ``--no-build-isolation``.

The wheel holds the package, its metadata (from pyproject.toml), the pytest plugin's entry
point and ``_origin.py``, which names the folder it was built from: installed, the package
still finds that folder's flashplay.exe and the project's Wine prefix, as it does imported in
place. Nothing is written into the source folder.
"""

import base64
import hashlib
import os
import re
import zipfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # python/
FOLDER = os.path.dirname(HERE)  # the source tree or the installed folder
TAG = "py3-none-any"


def _project():
    """[project] of pyproject.toml: tomllib where there is one, else its few lines read here."""
    path = os.path.join(HERE, "pyproject.toml")
    try:
        import tomllib
        with open(path, "rb") as f:
            data = tomllib.load(f)
        project = data["project"]
        return {"name": project["name"], "version": _version(),
                "description": project.get("description", ""),
                "requires-python": project.get("requires-python", ""),
                "entry-points": project.get("entry-points", {})}
    except ImportError:
        pass
    project, section = {"entry-points": {}, "version": _version()}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            header = re.fullmatch(r"\[(.+)\]", line)
            if header:
                section = header.group(1)
                continue
            pair = re.fullmatch(r'"?([\w.-]+)"?\s*=\s*"(.*)"', line)
            if not pair:
                continue
            if section == "project":
                project[pair.group(1)] = pair.group(2)
            elif section and section.startswith("project.entry-points."):
                group = section[len("project.entry-points."):]
                project["entry-points"].setdefault(group, {})[pair.group(1)] = pair.group(2)
    return project


def _version():
    with open(os.path.join(HERE, "flashplay", "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"],
             "Version: " + project["version"], "Summary: " + project["description"]]
    if project.get("requires-python"):
        lines.append("Requires-Python: " + project["requires-python"])
    readme = os.path.join(HERE, "README.md")
    lines.append("Description-Content-Type: text/markdown")
    with open(readme, encoding="utf-8") as f:
        return "\n".join(lines) + "\n\n" + f.read()


def _entry_points(project):
    text = ""
    for group, entries in project["entry-points"].items():
        text += "[%s]\n" % group + "".join("%s = %s\n" % kv for kv in entries.items()) + "\n"
    return text


def _files():
    """The package's files, as (name in the wheel, bytes)."""
    package = os.path.join(HERE, "flashplay")
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") or name == "py.typed":
            if name == "_origin.py":
                continue
            with open(os.path.join(package, name), "rb") as f:
                yield "flashplay/" + name, f.read()
    yield "flashplay/_origin.py", ('"""Written by the package build."""\n\nFOLDER = %r\n'
                                   % FOLDER).encode()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def _dist_info(project):
    return "%s-%s.dist-info" % (project["name"], project["version"])


def _write_dist_info(project):
    """(name, bytes) of the .dist-info files but RECORD."""
    info = _dist_info(project)
    wheel = "Wheel-Version: 1.0\nGenerator: flashplay_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG
    return [(info + "/METADATA", _metadata(project).encode()),
            (info + "/WHEEL", wheel.encode()),
            (info + "/entry_points.txt", _entry_points(project).encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    for name, data in _write_dist_info(project):
        path = os.path.join(metadata_directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return _dist_info(project)


def _build(wheel_directory, files):
    project = _project()
    name = "%s-%s-%s.whl" % (project["name"], project["version"], TAG)
    entries = list(files) + _write_dist_info(project)
    record_name = _dist_info(project) + "/RECORD"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        record = ""
        for entry, data in entries:
            wheel.writestr(entry, data)
            record += _record_line(entry, data)
        wheel.writestr(record_name, record + record_name + ",,\n")
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _build(wheel_directory, _files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The package imported in place: a path file that puts python/ on sys.path.
    return _build(wheel_directory, [("flashplay_editable.pth", (HERE + "\n").encode())])
