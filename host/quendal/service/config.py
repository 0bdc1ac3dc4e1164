"""The service's settings: a TOML file (read with tomllib) under command-line
flags, flags winning.  Every key has one type; an unknown key or a value of
another type is an error that names the key and the file."""

import os
import tomllib
from dataclasses import dataclass, field, fields

from ..errors import QuendalError


# Section -> key -> type.  bool is checked before int (True is an int in Python).
SCHEMA = {
    "": {"lib": str, "rows": str, "period": str, "plc_id": str, "workdir": str,
         "realtime": int, "cpu": int, "fsync": bool, "tick_modulus": int},
    "modbus": {"listen": str, "map": str, "read_only": bool, "unit": int,
               "max_connections": int},
    "http": {"listen": str, "token": str, "tls_cert": str, "tls_key": str,
             "max_clients": int, "max_connections": int, "max_per_peer": int,
             "head_timeout": str, "body_timeout": str},
    "mqtt": {"url": str, "prefix": str, "ca_file": str, "username": str, "password": str,
             "map": str, "min_interval": str, "client_id": str},
}

# Keys that name files: a relative path in a config file is taken relative
# to that file's folder, as users expect of /etc/quendal/quendal.toml.
PATH_KEYS = {("", "lib"), ("", "rows"), ("", "workdir"), ("modbus", "map"),
             ("http", "tls_cert"), ("http", "tls_key"), ("mqtt", "ca_file"), ("mqtt", "map")}


@dataclass
class Settings:
    """Every setting of one service, by section; None where not given."""
    top: dict = field(default_factory=dict)
    modbus: dict = field(default_factory=dict)
    http: dict = field(default_factory=dict)
    mqtt: dict = field(default_factory=dict)
    source: str = "the command line"

    def section(self, name):
        return self.top if name == "" else getattr(self, name)

    def get(self, section, key, default=None):
        value = self.section(section).get(key)
        return default if value is None else value


_TYPE_NAMES = {str: "a string", int: "an integer", bool: "true or false"}


def check_type(value, want, name, where):
    """A TOML value of the one type its key takes (str, int or bool; True is
    no integer here), or QuendalError naming the key and where it is."""
    ok = isinstance(value, bool) if want is bool else \
        isinstance(value, want) and not isinstance(value, bool)
    if not ok:
        raise QuendalError(f"{where}: {name} must be {_TYPE_NAMES[want]}, "
                           f"not {type(value).__name__} {value!r}")


def check_entry(item, keys, where):
    """A map's entry (a TOML table) whose keys are all known, each of its type."""
    for key, value in item.items():
        want = keys.get(key)
        if want is None:
            raise QuendalError(f"{where}: unknown key {key!r} (known: {', '.join(keys)})")
        check_type(value, want, key, where)


def _check(section, key, value, where):
    name = f"{section}.{key}" if section else key
    schema = SCHEMA[section]
    if key not in schema:
        known = ", ".join(sorted(schema))
        raise QuendalError(f"{where}: unknown key {name!r} (known here: {known})")
    check_type(value, schema[key], name, where)


def read_toml(path, what):
    """A TOML file's data; QuendalError naming `what` (the config file, the
    MQTT map) and the path when it cannot be read or parsed."""
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise QuendalError(f"cannot read {what} {path}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise QuendalError(f"{path}: not valid TOML: {e}") from None


def load_file(path):
    """Settings from a TOML file."""
    data = read_toml(path, "the config file")
    settings = Settings(source=path)
    base = os.path.dirname(os.path.abspath(path))
    for key, value in data.items():
        if isinstance(value, dict):
            if key not in SCHEMA or key == "":
                raise QuendalError(f"{path}: unknown section [{key}] "
                                   f"(known: {', '.join(s for s in SCHEMA if s)})")
            for k, v in value.items():
                _check(key, k, v, path)
                settings.section(key)[k] = _resolve(key, k, v, base)
        else:
            _check("", key, value, path)
            settings.top[key] = _resolve("", key, value, base)
    return settings


def _resolve(section, key, value, base):
    if (section, key) in PATH_KEYS and not os.path.isabs(value):
        return os.path.normpath(os.path.join(base, value))
    return value


def merge(file_settings, flags):
    """The file's settings with the flags' over them.  flags maps
    (section, key) to a value, None meaning "not given"."""
    out = Settings(source=file_settings.source if file_settings else "the command line")
    for f in fields(Settings):
        if f.name != "source" and file_settings:
            out.section("" if f.name == "top" else f.name).update(
                getattr(file_settings, f.name))
    for (section, key), value in flags.items():
        if value is not None:
            out.section(section)[key] = value
    return out
