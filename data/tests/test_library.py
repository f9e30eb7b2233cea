"""Checks the delivered profile library against the delivered database rows.

Run by ctest with the path of the built orveld.db as the only argument; run
by hand without it, the check of the built file is skipped. Reads the
profile files the way the daemon does (same INI dialect, name rule,
includes and merge) and applies every profile to a private settings tree
through the analysis service's own setting store.
"""

import os
import re
import sqlite3
import sys
import tempfile
import unittest

DATA = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.join(DATA, "profiles")
ANALYSIS = os.path.join(os.path.dirname(DATA), "services", "analysis")
sys.path.insert(0, ANALYSIS)

import procstat  # noqa: E402
import settings  # noqa: E402

BUILT_DB = ""
NAME_RULE = re.compile(r"^[a-zA-Z0-9_.-]+$")
PLACEHOLDER = re.compile(r"\{([^}]+)\}")
# Sections the daemon treats itself; every other one goes to the settings
# resource, which changes only the sysctl and sysfs families at run time.
OWN_SECTIONS = ("main", "tip")
APPLIED_FAMILIES = ("sysctl", "sysfs")
TABLES = ("class_profile", "class_apps", "tuned_item", "rule_tuned", "collection",
          "profile_log", "schedule")


class IniError(Exception):
    pass


def parse_ini(text):
    """[(section, [(key, value)])] in file order, in the daemon's INI dialect.

    Stricter than the daemon's reader: keys ahead of the first header (which
    every operation ignores), repeated sections and repeated keys are errors,
    since in a delivered file they can only be mistakes.
    """
    sections, current = [], None
    for no, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if raw[0].isspace():
            raise IniError("line %d: indented line" % no)
        if line.startswith("["):
            name = _strip_comment(line)
            if not name.endswith("]") or len(name) < 3:
                raise IniError("line %d: bad section header" % no)
            name = name[1:-1].strip()
            if any(s == name for s, _ in sections):
                raise IniError("line %d: section %s repeated" % (no, name))
            current = (name, [])
            sections.append(current)
            continue
        at = min((i for i in (line.find("="), line.find(":")) if i >= 0), default=-1)
        if at < 0:
            raise IniError("line %d: key-value delimiter not found" % no)
        if current is None:
            raise IniError("line %d: key outside of any section" % no)
        key, value = line[:at].strip(), _strip_comment(line[at + 1:].strip())
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        if not key:
            raise IniError("line %d: empty key" % no)
        if any(k == key for k, _ in current[1]):
            raise IniError("line %d: key %s repeated" % (no, key))
        current[1].append((key, value))
    return sections


def _strip_comment(text):
    for i in range(1, len(text)):
        if text[i] in "#;" and text[i - 1].isspace():
            return text[:i].rstrip()
    return text


def profile_name(path):
    rel = os.path.relpath(path, ROOT)
    head, base = os.path.split(rel)
    dot = base.rfind(".")
    if dot >= 0:
        base = base[:dot]
    return os.path.join(head, base).replace("/", "-")


def library():
    """{profile name: (relative path, sections)} of every file below the root."""
    found = {}
    for top, dirs, files in os.walk(ROOT):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(top, f)
            with open(path, encoding="utf-8") as fh:
                sections = parse_ini(fh.read())
            name = profile_name(path)
            if name in found:
                raise AssertionError("%s and %s share the name %s"
                                     % (found[name][0], os.path.relpath(path, ROOT), name))
            found[name] = (os.path.relpath(path, ROOT), sections)
    return found


def includes(sections):
    main = dict(next((keys for s, keys in sections if s == "main"), []))
    return [n.strip() for n in main["include"].split(",")] if "include" in main else []


def load(lib, names):
    """Merged {section: {key: value}} of the names, as activation sees it.

    Each profile comes before what it includes and the first one to set a
    key wins. A cycle or a missing name raises AssertionError.
    """
    order = []

    def visit(name, chain):
        if name in chain:
            raise AssertionError("include cycle: %s" % " -> ".join(chain + [name]))
        if name not in lib:
            raise AssertionError("%s profile is not found" % name)
        order.append(name)
        for inc in includes(lib[name][1]):
            visit(inc, chain + [name])

    for n in names:
        visit(n, [])
    merged = {}
    for name in order:
        for section, keys in lib[name][1]:
            if section == "main":
                continue
            target = merged.setdefault(section, {})
            for k, v in keys:
                target.setdefault(k, v)
    return merged


def reference_db():
    db = sqlite3.connect(":memory:")
    for f in ("schema.sql", "rows.sql"):
        with open(os.path.join(DATA, f), encoding="utf-8") as fh:
            db.executescript(fh.read())
    return db


def config_sections():
    with open(os.path.join(DATA, "orveld.cnf"), encoding="utf-8") as fh:
        return {s: dict(keys) for s, keys in parse_ini(fh.read())}


def condition_keys(expr):
    """Keys a rule condition reads: bare names and `quoted` ones, not texts or keywords."""
    keys = set()
    for quoted, bare in re.findall(r"`([^`]+)`|'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|([A-Za-z_][\w.]*)", expr):
        if quoted:
            keys.add(quoted)
        elif bare and bare.lower() not in ("and", "or", "not", "in"):
            keys.add(bare)
    return keys


def listable(lib):
    """Names that the listing of profiles offers: .conf files outside include/."""
    return {n for n, (rel, _) in lib.items()
            if rel.endswith(".conf") and "include" not in rel.split(os.sep)[:-1]}


def settings_of(sections):
    for section, keys in sections.items() if isinstance(sections, dict) else sections:
        if section in OWN_SECTIONS:
            continue
        for k, v in (keys.items() if isinstance(keys, dict) else keys):
            yield section, k, v


class ProfileFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = library()
        cls.system = config_sections().get("system", {})

    def test_files_parse_and_carry_valid_names(self):
        self.assertTrue(self.lib)
        for name, (rel, sections) in self.lib.items():
            with self.subTest(rel):
                self.assertTrue(rel.endswith(".conf"))
                self.assertRegex(name, NAME_RULE)
                self.assertIn("main", [s for s, _ in sections])
                for section, _ in sections:
                    self.assertTrue(section in OWN_SECTIONS or
                                    section.split(".", 1)[0] in APPLIED_FAMILIES,
                                    "section %s is not applied by anything" % section)

    def test_includes_resolve_without_cycles(self):
        for name in self.lib:
            with self.subTest(name):
                load(self.lib, [name])
                for inc in includes(self.lib[name][1]):
                    self.assertTrue(inc.startswith("include-"),
                                    "%s includes the listed profile %s" % (name, inc))

    def test_the_library_covers_the_workload_kinds(self):
        names = listable(self.lib)
        self.assertIn("include-base", self.lib)
        self.assertNotIn("include-base", names)
        for prefix in ("default-", "web-", "database-", "bigdata-", "hpc-", "network-"):
            self.assertTrue(any(n.startswith(prefix) for n in names), prefix)

    def test_settings_are_well_formed(self):
        sysctl = re.compile(r"^[a-z0-9_]+(\.[a-z0-9_-]+)+$")
        for name, (_, sections) in self.lib.items():
            for section, key, value in settings_of(sections):
                with self.subTest(profile=name, key=key):
                    self.assertTrue(value)
                    # Rule actions and parameter sets are lists joined by ",".
                    self.assertNotIn(",", value)
                    for ph in PLACEHOLDER.findall(key + value):
                        self.assertIn(ph, self.system)
                    if section.split(".", 1)[0] == "sysctl":
                        self.assertRegex(key, sysctl)
                    else:
                        self.assertTrue(key.startswith("/sys/"))
                        self.assertNotIn("..", key.split("/"))

    def test_every_profile_applies_to_a_settings_tree(self):
        # The analysis service resolves each key to a file below its root; a
        # key it cannot resolve, or a value that does not read back, fails.
        for name in listable(self.lib):
            merged = load(self.lib, [name])
            with tempfile.TemporaryDirectory() as root, self.subTest(name):
                store = settings.SettingStore(root)
                for section, key, value in settings_of(merged):
                    path = store._path(section.split(".", 1)[0], key)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write("0\n")
                for section, key, value in settings_of(merged):
                    self.assertEqual(store.put(section, key, value), (settings.OK, value), key)
                    self.assertEqual(store.compare(section, key, value)[0], settings.OK, key)

    def test_child_values_win_over_included_ones(self):
        merged = load(self.lib, ["database-oltp"])
        self.assertEqual(merged["sysfs"]["/sys/kernel/mm/transparent_hugepage/enabled"],
                         "never")
        self.assertEqual(merged["sysctl"]["kernel.sched_autogroup_enabled"], "0")


class DatabaseRowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = library()
        cls.db = reference_db()
        cls.cnf = config_sections()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def rows(self, sql):
        return self.db.execute(sql).fetchall()

    def test_every_setting_has_one_group_and_every_group_row_is_used(self):
        items = self.rows("select property, item from tuned_item")
        groups = dict(items)
        self.assertEqual(len(groups), len(items), "a property has two rows")
        used = set()
        for name, (_, sections) in self.lib.items():
            for section, key, _ in settings_of(sections):
                with self.subTest(profile=name, key=key):
                    self.assertIn(key, groups)
                used.add(key)
            for section, keys in sections:
                if section == "tip":
                    for text, group in keys:
                        self.assertIn(group, groups.values(), text)
        self.assertEqual(set(groups) - used, set(), "tuned_item rows no profile uses")

    def test_classes_name_listed_profiles(self):
        names = listable(self.lib)
        classes = self.rows("select class, profile_type, active from class_profile")
        self.assertEqual(len({c for c, _, _ in classes}), len(classes))
        self.assertIn("default", [c for c, _, _ in classes])
        for cls, types, active in classes:
            with self.subTest(cls):
                self.assertEqual(active, 0)
                for n in types.split(","):
                    self.assertIn(n, names)
                load(self.lib, types.split(","))
        apps = self.rows("select class, resource_limit, deletable from class_apps")
        self.assertEqual(sorted(c for c, _, _ in apps), sorted(c for c, _, _ in classes))
        for cls, limit, deletable in apps:
            self.assertEqual(deletable, 0, cls)
            self.assertIn(limit, ("", "cpu", "memory", "network", "io"), cls)

    def test_collection_templates_are_served_by_the_collector(self):
        rows = self.rows("select name, module, purpose, metrics from collection")
        self.assertTrue(rows)
        known = {**self.cnf.get("server", {}), **self.cnf.get("system", {})}
        for name, module, purpose, metrics in rows:
            with self.subTest(name):
                for ph in PLACEHOLDER.findall(metrics):
                    self.assertIn(ph, known)
                    metrics = metrics.replace("{%s}" % ph, known[ph])
                fields, options = procstat.parse_fields(metrics)
                self.assertTrue(fields)
                procstat.select(module.upper(), purpose.upper(), fields)
                procstat.interval_of(options)
        # The collector must accept all templates together in one request.
        import collector
        collector.plan([{"module": m, "purpose": p, "field": f.replace("{network}", "")}
                        for _, m, p, f in rows])

    def test_rules_query_served_fields_and_set_keys_of_their_class(self):
        classes = dict(self.rows("select class, profile_type from class_profile"))
        rules = self.rows("select name, class, expression, action, opposite_action, monitor,"
                          " field from rule_tuned")
        for name, cls, expr, action, opposite, monitor, field in rules:
            with self.subTest(name):
                self.assertIn(cls, classes)
                parts = monitor.split(".")
                self.assertEqual(len(parts), 2)
                fields = procstat.select(parts[0].upper(), parts[1].upper(),
                                         procstat.parse_fields(field)[0])
                self.assertLessEqual(condition_keys(expr), set(fields))
                merged = load(self.lib, classes[cls].split(","))
                profile = {k: v for _, k, v in settings_of(merged)}
                for pairs in (action, opposite):
                    for piece in pairs.split(","):
                        key, sep, value = piece.partition("=")
                        self.assertTrue(sep and value and "=" not in value, piece)
                        self.assertIn(key, profile)
                # The opposite action returns to what the profile itself sets.
                for piece in opposite.split(","):
                    key, _, value = piece.partition("=")
                    self.assertEqual(profile[key], value, piece)


class BuiltDatabaseTest(unittest.TestCase):
    def test_built_file_holds_exactly_the_delivered_rows(self):
        if not BUILT_DB:
            self.skipTest("no built database given")
        self.assertTrue(os.path.isfile(BUILT_DB), BUILT_DB)
        built = sqlite3.connect("file:%s?mode=ro" % BUILT_DB, uri=True)
        ref = reference_db()
        try:
            for table in TABLES:
                with self.subTest(table):
                    sql = "select * from %s order by rowid" % table
                    self.assertEqual(built.execute(sql).fetchall(), ref.execute(sql).fetchall())
            self.assertGreater(built.execute("select count(*) from tuned_item").fetchone()[0], 0)
            self.assertEqual(built.execute("select count(*) from profile_log").fetchone()[0], 0)
        finally:
            built.close()
            ref.close()


class DialectTest(unittest.TestCase):
    """The checks above are only as good as the reader they use."""

    def test_reader_follows_the_daemon_dialect(self):
        cases = [
            ("[a]\nk = v ; note\n", [("a", [("k", "v")])]),
            ("[a]\nk: v#x\n", [("a", [("k", "v#x")])]),
            ('[a]\nk = "x y"\n', [("a", [("k", "x y")])]),
            ("[a] # c\n/sys/x/y = 1 2\n", [("a", [("/sys/x/y", "1 2")])]),
        ]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(parse_ini(text), want)
        for bad in ("k = v\n", "[a]\nnovalue\n", "[a]\nk=1\nk=2\n", "[a]\n[a]\n",
                    "[a]\n  k = 1\n", "[a\nk=1\n"):
            with self.subTest(bad):
                self.assertRaises(IniError, parse_ini, bad)

    def test_condition_keys(self):
        self.assertEqual(condition_keys("w_await > 20 OR `aqu-sz` > 4 and Not x IN ('y', \"z\")"),
                         {"w_await", "aqu-sz", "x"})
        self.assertEqual(condition_keys("procs.r >= 1 AND name = 'it''s or'"), {"procs.r", "name"})

    def test_name_rule(self):
        for rel, want in (("web/http.conf", "web-http"), ("a/b.c.ini", "a-b.c"),
                          ("include/base.conf", "include-base"), ("x/noext", "x-noext")):
            self.assertEqual(profile_name(os.path.join(ROOT, rel)), want)

    def test_cycles_and_missing_includes_are_reported(self):
        lib = {"a": ("a.conf", [("main", [("include", "b")])]),
               "b": ("b.conf", [("main", [("include", " a")])]),
               "c": ("c.conf", [("main", [("include", "zz")])])}
        self.assertRaisesRegex(AssertionError, "cycle", load, lib, ["a"])
        self.assertRaisesRegex(AssertionError, "not found", load, lib, ["c"])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILT_DB = sys.argv.pop(1)
    unittest.main()
