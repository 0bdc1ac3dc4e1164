"""Sparkplug B messages: the payload schema, built here as a protobuf file
descriptor (no generated code, no protoc: python3-protobuf makes the message
classes from it), the topics, the datatypes the runtime's types are sent as,
and the payloads of births, data and death.

The schema is Sparkplug B's (package org.eclipse.tahu.protobuf, proto2):
Payload {timestamp, metrics, seq, uuid, body} with its nested Metric,
MetaData, PropertySet / PropertyValue / PropertySetList, DataSet and
Template, and the DataType enum.  The runtime sends and reads plain Metric
values only; the rest is there so that any Sparkplug B payload parses.

The node's behaviour (sequence numbers, births, commands) is in
sparkplug_node.py."""

from google.protobuf import descriptor_pb2, descriptor_pool

from ...errors import QuendalError
from ...iectypes import Time

NAMESPACE = "spBv1.0"
PACKAGE = "org.eclipse.tahu.protobuf"
BDSEQ = "bdSeq"
REBIRTH = "Node Control/Rebirth"

# The DataType enum, by name, in its own order.
DATATYPES = [
    "Unknown", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
    "Float", "Double", "Boolean", "String", "DateTime", "Text",
    "UUID", "DataSet", "Bytes", "File", "Template", "PropertySet", "PropertySetList",
    "Int8Array", "Int16Array", "Int32Array", "Int64Array", "UInt8Array", "UInt16Array",
    "UInt32Array", "UInt64Array", "FloatArray", "DoubleArray", "BooleanArray",
    "StringArray", "DateTimeArray",
]
DT = {name: n for n, name in enumerate(DATATYPES)}

# ---- the schema --------------------------------------------------------------------

_F = descriptor_pb2.FieldDescriptorProto
_SCALARS = {"string": _F.TYPE_STRING, "uint32": _F.TYPE_UINT32, "uint64": _F.TYPE_UINT64,
            "float": _F.TYPE_FLOAT, "double": _F.TYPE_DOUBLE, "bool": _F.TYPE_BOOL,
            "bytes": _F.TYPE_BYTES}
_MAX = 536870912            # "to max": field numbers end below 2**29


def _message(parent, name, fields=(), oneof=(), extensions_from=None, nested=()):
    """One message type in `parent` (a file or a message): fields are
    (label, type, name, number); oneof holds the fields of the one oneof
    `value`; a type that is not a scalar names a message by its full name."""
    m = parent.message_type.add() if hasattr(parent, "message_type") else parent.nested_type.add()
    m.name = name
    for sub in nested:
        sub(m)

    def add(label, type_, fname, number, in_oneof=False):
        f = m.field.add()
        f.name, f.number = fname, number
        f.label = _F.LABEL_REPEATED if label == "repeated" else _F.LABEL_OPTIONAL
        if type_ in _SCALARS:
            f.type = _SCALARS[type_]
        else:
            f.type, f.type_name = _F.TYPE_MESSAGE, f".{PACKAGE}.{type_}"
        if in_oneof:
            f.oneof_index = 0
    for field in fields:
        add(*field)
    if oneof:
        m.oneof_decl.add().name = "value"
        for type_, fname, number in oneof:
            add("optional", type_, fname, number, in_oneof=True)
    if extensions_from is not None:
        r = m.extension_range.add()
        r.start, r.end = extensions_from, _MAX
    return m


def _extension(name):
    return lambda parent: _message(parent, name, extensions_from=1)


def _schema():
    fd = descriptor_pb2.FileDescriptorProto(name="quendal/sparkplug_b.proto",
                                            package=PACKAGE, syntax="proto2")
    enum = fd.enum_type.add(name="DataType")
    for n, name in enumerate(DATATYPES):
        enum.value.add(name=name, number=n)
    P = "Payload."
    payload_parts = [
        lambda p: _message(p, "Template", fields=[
            ("optional", "string", "version", 1),
            ("repeated", P + "Metric", "metrics", 2),
            ("repeated", P + "Template.Parameter", "parameters", 3),
            ("optional", "string", "template_ref", 4),
            ("optional", "bool", "is_definition", 5),
        ], extensions_from=6, nested=[
            lambda t: _message(t, "Parameter", fields=[
                ("optional", "string", "name", 1),
                ("optional", "uint32", "type", 2),
            ], oneof=[
                ("uint32", "int_value", 3), ("uint64", "long_value", 4),
                ("float", "float_value", 5), ("double", "double_value", 6),
                ("bool", "boolean_value", 7), ("string", "string_value", 8),
                (P + "Template.Parameter.ParameterValueExtension", "extension_value", 9),
            ], nested=[_extension("ParameterValueExtension")]),
        ]),
        lambda p: _message(p, "DataSet", fields=[
            ("optional", "uint64", "num_of_columns", 1),
            ("repeated", "string", "columns", 2),
            ("repeated", "uint32", "types", 3),
            ("repeated", P + "DataSet.Row", "rows", 4),
        ], extensions_from=5, nested=[
            lambda d: _message(d, "DataSetValue", oneof=[
                ("uint32", "int_value", 1), ("uint64", "long_value", 2),
                ("float", "float_value", 3), ("double", "double_value", 4),
                ("bool", "boolean_value", 5), ("string", "string_value", 6),
                (P + "DataSet.DataSetValue.DataSetValueExtension", "extension_value", 7),
            ], nested=[_extension("DataSetValueExtension")]),
            lambda d: _message(d, "Row", fields=[
                ("repeated", P + "DataSet.DataSetValue", "elements", 1),
            ], extensions_from=2),
        ]),
        lambda p: _message(p, "PropertyValue", fields=[
            ("optional", "uint32", "type", 1),
            ("optional", "bool", "is_null", 2),
        ], oneof=[
            ("uint32", "int_value", 3), ("uint64", "long_value", 4),
            ("float", "float_value", 5), ("double", "double_value", 6),
            ("bool", "boolean_value", 7), ("string", "string_value", 8),
            (P + "PropertySet", "propertyset_value", 9),
            (P + "PropertySetList", "propertysets_value", 10),
            (P + "PropertyValue.PropertyValueExtension", "extension_value", 11),
        ], nested=[_extension("PropertyValueExtension")]),
        lambda p: _message(p, "PropertySet", fields=[
            ("repeated", "string", "keys", 1),
            ("repeated", P + "PropertyValue", "values", 2),
        ], extensions_from=3),
        lambda p: _message(p, "PropertySetList", fields=[
            ("repeated", P + "PropertySet", "propertyset", 1),
        ], extensions_from=2),
        lambda p: _message(p, "MetaData", fields=[
            ("optional", "bool", "is_multi_part", 1),
            ("optional", "string", "content_type", 2),
            ("optional", "uint64", "size", 3),
            ("optional", "uint64", "seq", 4),
            ("optional", "string", "file_name", 5),
            ("optional", "string", "file_type", 6),
            ("optional", "string", "md5", 7),
            ("optional", "string", "description", 8),
        ], extensions_from=9),
        lambda p: _message(p, "Metric", fields=[
            ("optional", "string", "name", 1),
            ("optional", "uint64", "alias", 2),
            ("optional", "uint64", "timestamp", 3),
            ("optional", "uint32", "datatype", 4),
            ("optional", "bool", "is_historical", 5),
            ("optional", "bool", "is_transient", 6),
            ("optional", "bool", "is_null", 7),
            ("optional", P + "MetaData", "metadata", 8),
            ("optional", P + "PropertySet", "properties", 9),
        ], oneof=[
            ("uint32", "int_value", 10), ("uint64", "long_value", 11),
            ("float", "float_value", 12), ("double", "double_value", 13),
            ("bool", "boolean_value", 14), ("string", "string_value", 15),
            ("bytes", "bytes_value", 16), (P + "DataSet", "dataset_value", 17),
            (P + "Template", "template_value", 18),
            (P + "Metric.MetricValueExtension", "extension_value", 19),
        ], nested=[_extension("MetricValueExtension")]),
    ]
    _message(fd, "Payload", fields=[
        ("optional", "uint64", "timestamp", 1),
        ("repeated", P + "Metric", "metrics", 2),
        ("optional", "uint64", "seq", 3),
        ("optional", "string", "uuid", 4),
        ("optional", "bytes", "body", 5),
    ], extensions_from=6, nested=payload_parts)
    return fd


def _message_class(pool, full_name):
    desc = pool.FindMessageTypeByName(full_name)
    try:                                  # protobuf 4.22 and later
        from google.protobuf.message_factory import GetMessageClass
        return GetMessageClass(desc)
    except ImportError:                   # Debian 12's 3.21 (Python API 4.21)
        from google.protobuf.message_factory import MessageFactory
        return MessageFactory(pool).GetPrototype(desc)


FILE = _schema()
_pool = descriptor_pool.DescriptorPool()
_pool.Add(FILE)
Payload = _message_class(_pool, f"{PACKAGE}.Payload")
Metric = Payload.Metric if hasattr(Payload, "Metric") else \
    _message_class(_pool, f"{PACKAGE}.Payload.Metric")

# ---- names and topics --------------------------------------------------------------


def check_id(value, key):
    """A group, edge node or host id: UTF-8 text, not empty, without + / #."""
    if not isinstance(value, str) or not value or any(c in value for c in "+/#") \
            or any(not c.isprintable() for c in value):
        raise QuendalError(f"mqtt.{key} {value!r}: a Sparkplug id must be a non-empty text "
                           "without +, / or # (and without control characters)")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise QuendalError(f"mqtt.{key} {value!r}: not valid UTF-8 text") from None
    return value


def topic(group, kind, edge_node):
    return f"{NAMESPACE}/{group}/{kind}/{edge_node}"


def state_topic(host_id):
    return f"{NAMESPACE}/STATE/{host_id}"


# ---- the runtime's types as datatypes ----------------------------------------------

# Type name -> Sparkplug datatype.  TIME and TOD are durations (TOD: since
# midnight), sent in nanoseconds as the JSON format sends them; DATE and DT
# are points in time, sent as DateTime (ms since 1970).
DATATYPE_OF = {
    "BOOL": "Boolean",
    "SINT": "Int8", "INT": "Int16", "DINT": "Int32", "LINT": "Int64",
    "USINT": "UInt8", "UINT": "UInt16", "UDINT": "UInt32", "ULINT": "UInt64",
    "BYTE": "UInt8", "WORD": "UInt16", "DWORD": "UInt32", "LWORD": "UInt64",
    "REAL": "Float", "LREAL": "Double",
    "TIME": "Int64", "TOD": "Int64", "DATE": "DateTime", "DT": "DateTime",
    "STRING": "String",
}
_U32, _U64 = (1 << 32) - 1, (1 << 64) - 1
_SIGNED32 = {DT["Int8"], DT["Int16"], DT["Int32"]}
_UNSIGNED32 = {DT["UInt8"], DT["UInt16"]}


def datatype(iec_type):
    return DT[DATATYPE_OF[iec_type.name]]


def set_value(metric, dt, value):
    """Put a row's value in a metric of datatype dt.  Integers of 8 and 16
    bits and Int32 go in int_value (the signed ones as 32-bit two's
    complement), UInt32 and the 64-bit ones in long_value (two's complement
    for Int64).  UInt32 in long_value is what Ignition and the reference
    libraries send and read, though the payload's table of datatypes says
    uint32; commands are read from either field.  A DateTime before 1970 has
    no uint64 form: it is sent as null."""
    if dt == DT["Boolean"]:
        metric.boolean_value = bool(value)
    elif dt in _SIGNED32:
        metric.int_value = value & _U32
    elif dt in _UNSIGNED32:
        metric.int_value = value
    elif dt == DT["Int64"]:
        metric.long_value = (value.ns if isinstance(value, Time) else value) & _U64
    elif dt in (DT["UInt32"], DT["UInt64"]):
        metric.long_value = value
    elif dt == DT["Float"]:
        metric.float_value = value
    elif dt == DT["Double"]:
        metric.double_value = value
    elif dt == DT["DateTime"]:
        ms = value.ns // 1_000_000
        if ms < 0:
            metric.is_null = True
        else:
            metric.long_value = ms
    elif dt == DT["String"]:
        metric.string_value = value
    else:
        raise ValueError(f"datatype {dt} is not one the runtime sends")


def _signed(n, bits):
    return n - (1 << bits) if n >= 1 << (bits - 1) else n


def command_value(metric, iec_type):
    """The value a command's metric carries for a row of this type, in the
    form the core's field writes take (the core checks it against the type
    and its range, and says why not): an integer is read as the row's
    datatype reads it, whichever of int_value and long_value a host put it
    in; a DateTime's milliseconds become nanoseconds.  QuendalError for a
    metric without a plain value."""
    field = metric.WhichOneof("value")
    if field is None:
        raise QuendalError("null" if metric.is_null else "no value")
    if field not in _PLAIN:
        raise QuendalError(f"a {field[:-6]} value cannot be written to a variable")
    v = getattr(metric, field)
    if field in ("int_value", "long_value"):
        dt = datatype(iec_type)
        if dt in _SIGNED32 or dt == DT["Int64"]:
            v = _signed(v, 32 if field == "int_value" else 64)
        if dt == DT["DateTime"]:
            v *= 1_000_000
    return v


_PLAIN = ("int_value", "long_value", "float_value", "double_value", "boolean_value",
          "string_value")


# ---- payloads ----------------------------------------------------------------------


def ms(ns):
    return ns // 1_000_000


def death(bd_seq, now_ms):
    """NDEATH: the bdSeq metric alone, no seq."""
    p = Payload(timestamp=now_ms)
    p.metrics.add(name=BDSEQ, datatype=DT["Int64"], long_value=bd_seq, timestamp=now_ms)
    return p.SerializeToString()
