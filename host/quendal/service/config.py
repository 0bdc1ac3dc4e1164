"""The service's settings: a TOML file (read with tomllib) under command-line
flags, flags winning.  Every key has one type; an unknown key or a value of
another type is an error that names the key and the file."""

import os
import tomllib
from dataclasses import dataclass, field, fields

from ..errors import QuendalError
from ..files import read_bytes


# Section -> key -> type.  bool is checked before int (True is an int in Python);
# list is a list of strings.
SCHEMA = {
    "": {"lib": str, "rows": str, "period": str, "plc_id": str, "workdir": str,
         "realtime": int, "cpu": int, "cpu_latency": str, "fsync": bool, "tick_modulus": int,
         "journal_size": int},
    "modbus": {"listen": str, "map": str, "read_only": bool, "unit": int,
               "max_connections": int, "max_per_peer": int, "idle_timeout": str,
               "write_from": list},
    "http": {"listen": str, "token": str, "tls_cert": str, "tls_key": str,
             "max_clients": int, "max_connections": int, "max_per_peer": int,
             "head_timeout": str, "body_timeout": str, "users": str, "auth_failures": int},
    "mqtt": {"url": str, "prefix": str, "ca_file": str, "username": str, "password": str,
             "map": str, "min_interval": str, "client_id": str, "writes": bool,
             # Sparkplug B (mqtt/sparkplug_node.py)
             "format": str, "group": str, "edge_node": str, "primary_host": str},
    "opcua": {"listen": str, "map": str, "security": str, "users": str, "certificates": str,
              "max_sessions": int, "max_monitored_items": int,
              "max_items_per_node": int, "keep_rejected": int},
    "audit": {"enabled": bool, "file": str, "keep_days": int},
}

# Keys that name files: a relative path in a config file is taken relative
# to that file's folder, as users expect of /etc/quendal/quendal.toml.
PATH_KEYS = {("", "lib"), ("", "rows"), ("", "workdir"), ("modbus", "map"),
             ("http", "tls_cert"), ("http", "tls_key"), ("mqtt", "ca_file"), ("mqtt", "map"),
             ("opcua", "map"), ("opcua", "users"), ("opcua", "certificates"),
             ("http", "users"), ("audit", "file")}


@dataclass
class Settings:
    """Every setting of one service, by section; None where not given."""
    top: dict = field(default_factory=dict)
    modbus: dict = field(default_factory=dict)
    http: dict = field(default_factory=dict)
    mqtt: dict = field(default_factory=dict)
    opcua: dict = field(default_factory=dict)
    audit: dict = field(default_factory=dict)
    source: str = "the command line"

    def section(self, name):
        return self.top if name == "" else getattr(self, name)

    def get(self, section, key, default=None):
        value = self.section(section).get(key)
        return default if value is None else value


_TYPE_NAMES = {str: "a string", int: "an integer", bool: "true or false",
               list: "a list of strings"}


def check_type(value, want, name, where):
    """A TOML value of the one type its key takes (str, int, bool or a list
    of strings; True is no integer here), or QuendalError naming the key and
    where it is."""
    if want is list:
        ok = isinstance(value, list) and all(isinstance(v, str) for v in value)
    elif want is bool:
        ok = isinstance(value, bool)
    else:
        ok = isinstance(value, want) and not isinstance(value, bool)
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
    MQTT map, the OPC UA map) and the path when it cannot be read or parsed."""
    try:
        text = read_bytes(path).decode("utf-8")
        return tomllib.loads(text)
    except OSError as e:
        raise QuendalError(f"cannot read {what} {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise QuendalError(f"{what} {path}: not UTF-8 text, as TOML must be") from None
    except tomllib.TOMLDecodeError as e:
        raise QuendalError(f"{what} {path}: not valid TOML: {e}") from None


def file_for_command(args, section, key, default_path):
    """The file a command line tool (quendal users, quendal audit) works on:
    --file, else the config file's [section] key, else default_path(the
    config's working directory, or the current one)."""
    if args.file:
        return args.file
    if args.config:
        settings = load_file(args.config)
        given = settings.get(section, key)
        if given:
            return given
        return default_path(settings.get("", "workdir", os.path.dirname(
            os.path.abspath(args.config))))
    return default_path()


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
