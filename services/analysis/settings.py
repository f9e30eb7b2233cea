"""Reads, applies, compares, backs up and restores system settings.

Settings live below a root directory (normally "/"): "sysctl" keys under
<root>/proc/sys, "sysfs" keys under <root>/sys, the kernel command line
("bootloader") and process ids by name ("affinity") under <root>/proc.
Stateless; any thread may call it.
"""

import errno
import os
import re
import stat

OK, WARNING, ERROR, FAILED, UNKNOWN = "OK", "WARNING", "ERROR", "FAILED", "UNKNOWN"

_SELECTED = re.compile(r"\[([^\]]*)\]")


class NoSection(Exception):
    """The section names no settings family this service knows."""


def normalize(text):
    return " ".join(text.split())


def _family(section):
    return section.split(".", 1)[0]


def _check_parts(parts, key):
    if not parts or any(p in ("", ".", "..") or "\x00" in p for p in parts):
        raise ValueError("key %s is not valid" % key)


class SettingStore:
    FAMILIES = ("sysctl", "sysfs", "bootloader", "affinity")

    def __init__(self, root="/"):
        self.root = root
        self.sysctl_dir = os.path.join(root, "proc", "sys")
        self.sysfs_dir = os.path.join(root, "sys")
        self.proc_dir = os.path.join(root, "proc")

    # ---- paths -------------------------------------------------------------
    def _resolve(self, base, parts, key):
        _check_parts(parts, key)
        path = os.path.join(base, *parts)
        real = os.path.realpath(path)
        top = os.path.realpath(base)
        if real != top and not real.startswith(top + os.sep):
            raise ValueError("key %s is outside the settings tree" % key)
        return real

    def _path(self, family, key):
        key = key.strip()
        if family == "sysctl":
            parts = key.split("/") if "/" in key else key.split(".")
            return self._resolve(self.sysctl_dir, parts, key)
        rel = key[len("/sys/"):] if key.startswith("/sys/") else key.lstrip("/")
        return self._resolve(self.sysfs_dir, rel.split("/"), key)

    # ---- raw access --------------------------------------------------------
    def _read_file(self, family, key, path=None):
        if path is None:
            path = self._path(family, key)
        if not os.path.isfile(path):
            raise FileNotFoundError("%s key %s is not exist" % (family, key))
        with open(path, "rb") as f:
            text = f.read(1 << 20).decode("utf-8", "replace").rstrip("\n")
        if family == "sysfs":
            m = _SELECTED.search(text)
            if m:
                return m.group(1)
        return text

    def _cmdline_value(self, key):
        with open(os.path.join(self.proc_dir, "cmdline"), encoding="utf-8", errors="replace") as f:
            words = f.read().split()
        value = ""
        for w in words:
            name, sep, val = w.partition("=")
            if name == key:
                value = val if sep else name
        return value

    def _pids(self, name):
        pids = []
        for entry in os.listdir(self.proc_dir):
            if not entry.isdigit():
                continue
            try:
                with open(os.path.join(self.proc_dir, entry, "comm"), encoding="utf-8",
                          errors="replace") as f:
                    if f.read().strip() == name:
                        pids.append(int(entry))
            except OSError:
                continue
        return " ".join(str(p) for p in sorted(pids))

    def read(self, section, key):
        """Current value; NoSection for an unknown family, OSError/ValueError on failure."""
        family = _family(section)
        if family in ("sysctl", "sysfs"):
            return self._read_file(family, key)
        if family == "bootloader":
            return self._cmdline_value(key.strip())
        if family == "affinity":
            return self._pids(key.strip())
        raise NoSection(section)

    # ---- operations of the "setting" resource ------------------------------
    def get(self, section, key):
        try:
            return OK, self.read(section, key)
        except (OSError, ValueError) as e:
            return ERROR, str(e) if isinstance(e, ValueError) else _os_text(e)

    def put(self, section, key, value):
        family = _family(section)
        if family not in ("sysctl", "sysfs"):
            if family in self.FAMILIES:
                return ERROR, "%s settings can not be changed at run time" % section
            return ERROR, "section %s is not supported" % section
        try:
            path = self._path(family, key)
            fd = os.open(path, os.O_WRONLY)
        except ValueError as e:
            return ERROR, str(e)
        except FileNotFoundError:
            return ERROR, "%s key %s is not exist" % (family, key)
        except OSError as e:
            return ERROR, "set %s failed: %s" % (key, _os_text(e))
        try:
            _replace(fd, path, value)
        except OSError as e:
            return ERROR, "set %s to %s failed: %s" % (key, value, _os_text(e))
        finally:
            os.close(fd)
        try:
            now = self._read_file(family, key, path)
        except (OSError, ValueError):
            return OK, value
        if normalize(now) != normalize(value):
            return WARNING, "%s is %s after setting %s" % (key, now, value)
        return OK, value

    def compare(self, section, key, value):
        try:
            real = self.read(section, key)
        except NoSection:
            return UNKNOWN, "section %s is not supported" % section
        except (OSError, ValueError) as e:
            return UNKNOWN, str(e) if isinstance(e, ValueError) else _os_text(e)
        if normalize(real) == normalize(value):
            return OK, real
        return FAILED, real

    # ---- operations of the "profile" resource ------------------------------
    def backup(self, section, config, path):
        """Saves the current value of config's key; the reply value restores it."""
        key, sep, _ = config.partition("=")
        key = key.strip()
        if not sep or not key:
            return FAILED, "config %s is not key=value" % config
        try:
            current = self.read(section, key)
        except NoSection:
            return FAILED, "section %s is not supported" % section
        except (OSError, ValueError) as e:
            return FAILED, str(e) if isinstance(e, ValueError) else _os_text(e)
        saved = "%s=%s" % (key, current)
        if path:
            err = _append_backup(path, section, saved)
            if err:
                return FAILED, err
        return OK, saved

    def restore(self, section, config):
        key, sep, value = config.partition("=")
        if not sep or not key.strip():
            return FAILED, "config %s is not key=value" % config
        status, text = self.put(section, key.strip(), value)
        if status == ERROR:
            return FAILED, text
        return status, text


def _replace(fd, path, value):
    """Writes value as the setting's whole content.

    Kernel attribute files take the value in one write and show it the
    kernel's way. A plain file standing in for one (a private settings tree)
    is given what the kernel would show afterwards, so that restoring a
    backed-up value gives back the very bytes it had.
    """
    old = _plain_content(fd, path)
    data = value.encode("utf-8") if old is None else _as_kernel_shows(old, value)
    os.write(fd, data)
    if old is not None and len(old) > len(data):
        os.ftruncate(fd, len(data))


def _plain_content(fd, path):
    """The content of a plain file, or None for a kernel attribute file: those
    report a size of 0 (procfs) or a page (sysfs) whatever they hold."""
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        return None
    try:
        with open(path, "rb") as f:
            content = f.read(st.st_size + 1)
    except OSError:
        return None
    return content if len(content) == st.st_size else None


def _as_kernel_shows(old, value):
    """What a kernel attribute file that showed old shows after value was
    written: a choice list ("a [b] c") moves its brackets to the chosen word
    and takes no other word (EINVAL); a value keeps the file's line end."""
    text = old.decode("utf-8", "replace")
    end = "\n" if text.endswith("\n") else ""
    words = text.split()
    selected = [w for w in words if len(w) > 2 and w[0] == "[" and w[-1] == "]"]
    if len(selected) == 1:
        choices = [w.strip("[]") for w in words]
        chosen = value.strip()
        if chosen not in choices:
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        return (" ".join("[%s]" % c if c == chosen else c for c in choices) + end).encode("utf-8")
    return (value.rstrip("\n") + end).encode("utf-8")


def _append_backup(directory, section, line):
    if not os.path.isabs(directory) or "\x00" in directory:
        return "backup path %s is not an absolute path" % directory
    if not os.path.isdir(directory):
        return "backup path %s is not exist" % directory
    name = section if section and "/" not in section and section not in (".", "..") else "settings"
    try:
        fd = os.open(os.path.join(directory, name + ".backup"),
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW, 0o600)
        try:
            os.write(fd, (line + "\n").encode("utf-8"))
        finally:
            os.close(fd)
    except OSError as e:
        return "write backup into %s failed: %s" % (directory, _os_text(e))
    return ""


def _os_text(e):
    return e.strerror or str(e) if not e.filename else "%s: %s" % (e.filename, e.strerror)
