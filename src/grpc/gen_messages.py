"""Writes plain C++ records and their field tables from a descriptor set.

    gen_messages.py SET.desc HEADER SOURCE INCLUDE NAMESPACE

SET.desc is what `protoc --include_imports --descriptor_set_out` writes for
a schema. HEADER declares one struct per message (implicit fields as values,
optional ones and message fields as std::optional, repeated ones as
std::vector, maps as vectors of key/value pairs in the order they came, each
oneof as a std::variant whose first alternative is std::monostate) and one
enum class per enumeration, open as proto3 wants it: any int32 fits. SOURCE
holds the constant tables that grpc/protobuf.cpp walks. INCLUDE is the header's
name as SOURCE includes it.

Only build machines run this: the protobuf package reads the set here, and
nothing of protobuf is linked into the library.
"""
import re
import sys

from google.protobuf import descriptor_pb2

F = descriptor_pb2.FieldDescriptorProto

KINDS = {
    F.TYPE_INT32: ("Int32", "std::int32_t"),
    F.TYPE_INT64: ("Int64", "std::int64_t"),
    F.TYPE_UINT32: ("UInt32", "std::uint32_t"),
    F.TYPE_UINT64: ("UInt64", "std::uint64_t"),
    F.TYPE_SINT32: ("SInt32", "std::int32_t"),
    F.TYPE_SINT64: ("SInt64", "std::int64_t"),
    F.TYPE_FIXED32: ("Fixed32", "std::uint32_t"),
    F.TYPE_FIXED64: ("Fixed64", "std::uint64_t"),
    F.TYPE_SFIXED32: ("SFixed32", "std::int32_t"),
    F.TYPE_SFIXED64: ("SFixed64", "std::int64_t"),
    F.TYPE_BOOL: ("Bool", "bool"),
    F.TYPE_FLOAT: ("Float", "float"),
    F.TYPE_DOUBLE: ("Double", "double"),
    F.TYPE_STRING: ("String", "std::string"),
    F.TYPE_BYTES: ("Bytes", "std::string"),
    F.TYPE_ENUM: ("Enum", None),
    F.TYPE_MESSAGE: ("Message", None),
}
WIRE = {
    "Double": "SixtyFourBit", "Fixed64": "SixtyFourBit", "SFixed64": "SixtyFourBit",
    "Float": "ThirtyTwoBit", "Fixed32": "ThirtyTwoBit", "SFixed32": "ThirtyTwoBit",
    "String": "LengthDelimited", "Bytes": "LengthDelimited", "Message": "LengthDelimited",
}
PACKABLE = {"Int32", "Int64", "UInt32", "UInt64", "SInt32", "SInt64", "Fixed32", "Fixed64",
            "SFixed32", "SFixed64", "Bool", "Float", "Double", "Enum"}
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())


class SchemaError(Exception):
    pass


def member_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


def pascal(snake):
    return "".join(part[:1].upper() + part[1:].lower() for part in snake.split("_") if part)


def enum_prefix(name):
    """"LogLevel" -> "LOG_LEVEL_", the prefix that the value names carry."""
    return re.sub(r"(?<!^)([A-Z])", r"_\1", name).upper() + "_"


def value_name(enum, value):
    prefix = enum_prefix(enum.name)
    return pascal(value.name[len(prefix):] if value.name.startswith(prefix) else value.name)


class Message:
    def __init__(self, full, cpp, proto):
        self.full, self.cpp, self.proto = full, cpp, proto
        self.map_entry = proto.options.map_entry


class Schema:
    def __init__(self, files):
        self.messages = {}  # ".pkg.Name" -> Message
        self.enums = {}  # ".pkg.Name" -> (C++ name, EnumDescriptorProto)
        for f in files:
            if f.syntax != "proto3":
                raise SchemaError(f"{f.name}: only proto3 schemas are supported")
            scope = "." + f.package if f.package else ""
            for m in f.message_type:
                self._add_message(scope, "", m)
            for e in f.enum_type:
                self._add_enum(scope, "", e)
        names = [m.cpp for m in self.messages.values()] + [cpp for cpp, _ in self.enums.values()]
        dup = sorted({n for n in names if names.count(n) > 1})
        if dup:
            raise SchemaError(f"two definitions would share the C++ name {dup[0]}")

    def _add_message(self, scope, outer, m):
        full = f"{scope}.{m.name}"
        cpp = f"{outer}_{m.name}" if outer else m.name
        self.messages[full] = Message(full, cpp, m)
        for n in m.nested_type:
            self._add_message(full, cpp, n)
        for e in m.enum_type:
            self._add_enum(full, cpp, e)

    def _add_enum(self, scope, outer, e):
        self.enums[f"{scope}.{e.name}"] = (f"{outer}_{e.name}" if outer else e.name, e)

    def kind(self, field):
        if field.type not in KINDS:
            raise SchemaError(f"{field.name}: field type {field.type} is not supported")
        return KINDS[field.type][0]

    def value_type(self, field):
        kind, cpp = KINDS[field.type]
        if kind == "Message":
            return self.messages[field.type_name].cpp
        if kind == "Enum":
            return self.enums[field.type_name][0]
        return cpp

    def entry(self, field):
        if field.label == F.LABEL_REPEATED and field.type == F.TYPE_MESSAGE:
            m = self.messages[field.type_name]
            if m.map_entry:
                return m
        return None

    def label(self, msg, field):
        if self.entry(field):
            return "Map"
        if field.label == F.LABEL_REPEATED:
            if field.type == F.TYPE_BOOL:
                # std::vector<bool> hands out no element addresses for the codec.
                raise SchemaError(f"{msg.proto.name}.{field.name}: repeated bool is not supported")
            return "Repeated"
        if field.HasField("oneof_index") and not field.proto3_optional:
            return "OneofMember"
        if field.proto3_optional or (field.type == F.TYPE_MESSAGE and not msg.map_entry):
            return "Optional"
        return "Implicit"

    def pair_type(self, entry):
        key, value = entry.proto.field
        return f"std::pair<{self.value_type(key)}, {self.value_type(value)}>"

    def storage_type(self, msg, field):
        label = self.label(msg, field)
        if label == "Map":
            return f"std::vector<{self.pair_type(self.entry(field))}>"
        t = self.value_type(field)
        return {"Repeated": f"std::vector<{t}>", "Optional": f"std::optional<{t}>"}.get(label, t)

    def oneofs(self, msg):
        """(name, [fields]) of the oneofs that the schema declares, in order."""
        out = []
        for i, o in enumerate(msg.proto.oneof_decl):
            members = [f for f in msg.proto.field
                       if f.HasField("oneof_index") and f.oneof_index == i and not f.proto3_optional]
            if members:
                out.append((o.name, members))
        return out

    def deps(self, msg):
        out = []
        for f in msg.proto.field:
            if f.type == F.TYPE_MESSAGE:
                target = self.messages[f.type_name]
                out.extend(self.deps(target) if target.map_entry else [target.full])
        return out

    def ordered(self):
        """Messages (without map entries), each after every message it holds."""
        done, out, stack = set(), [], []

        def visit(full):
            if full in done:
                return
            if full in stack:
                path = " -> ".join(self.messages[n].cpp for n in stack[stack.index(full):] + [full])
                raise SchemaError(f"recursive messages are not supported: {path}")
            stack.append(full)
            for d in self.deps(self.messages[full]):
                visit(d)
            stack.pop()
            done.add(full)
            out.append(self.messages[full])

        for full, m in self.messages.items():
            if not m.map_entry:
                visit(full)
        return out


def default_init(schema, msg, field):
    if schema.label(msg, field) != "Implicit":
        return ""
    kind = schema.kind(field)
    if kind in ("String", "Bytes", "Message"):
        return ""
    if kind == "Enum":
        return "{}"
    return " = false" if kind == "Bool" else " = 0"


def header(schema, ns):
    out = ["// Generated by src/grpc/gen_messages.py; do not edit.", "#pragma once", "",
           "#include <cstdint>", "#include <optional>", "#include <string>", "#include <utility>",
           "#include <variant>", "#include <vector>", "",
           "namespace korvane::grpc::table {", "struct MessageTable;", "}", "", f"namespace {ns} {{", ""]
    for cpp, e in schema.enums.values():
        out.append(f"enum class {cpp} : std::int32_t {{")
        seen = set()
        for v in e.value:
            ident = value_name(e, v)
            if not re.match(r"^[A-Za-z]\w*$", ident) or ident in seen:
                raise SchemaError(f"{e.name}.{v.name}: no C++ enumerator name for it")
            seen.add(ident)
            out.append(f"  {ident} = {v.number},")
        out += ["};", ""]
    for msg in schema.ordered():
        out.append(f"struct {msg.cpp} {{")
        for f in msg.proto.field:
            if schema.label(msg, f) != "OneofMember":
                out.append(f"  {schema.storage_type(msg, f)} {member_name(f.name)}{default_init(schema, msg, f)};")
        for name, members in schema.oneofs(msg):
            alts = ", ".join(["std::monostate"] + [schema.value_type(f) for f in members])
            out.append(f"  std::variant<{alts}> {member_name(name)};")
        out += ["};", ""]
    for msg in schema.ordered():
        out.append(f"const ::korvane::grpc::table::MessageTable& table_of(const {msg.cpp}&);")
    out += ["", f"}}  // namespace {ns}", ""]
    return "\n".join(out)


def table(schema, msg, record):
    fields = list(msg.proto.field)
    oneofs = schema.oneofs(msg)
    rows = []
    for f in fields:
        kind = schema.kind(f)
        label = schema.label(msg, f)
        packed = label == "Repeated" and kind in PACKABLE and not (
            f.options.HasField("packed") and not f.options.packed)
        nested = f"&k{schema.messages[f.type_name].cpp}" if kind == "Message" else "nullptr"
        enum = f"&k{schema.enums[f.type_name][0]}" if kind == "Enum" else "nullptr"
        wire = WIRE.get(kind, "Varint")
        if label == "OneofMember":
            oneof = next(i for i, (_, members) in enumerate(oneofs) if f in members)
            name, members = oneofs[oneof]
            rows.append(
                f'    oneof_field<Kind::{kind}, &{record}::{member_name(name)}, {members.index(f) + 1}>('
                f'{f.number}, "{f.name}", WireType::{wire}, {oneof}, {nested}, {enum}),')
        else:
            member = ("first", "second")[fields.index(f)] if msg.map_entry else member_name(f.name)
            rows.append(
                f'    field<Kind::{kind}, Label::{label}, &{record}::{member}>('
                f'{f.number}, "{f.name}", WireType::{wire}, {"true" if packed else "false"}, {nested}, {enum}),')
    name = msg.cpp
    lines = []
    if rows:
        lines += [f"constexpr Field k{name}Fields[] = {{"] + rows + ["};"]
        order = sorted(range(len(fields)), key=lambda i: fields[i].number)
        lines.append(f"constexpr std::uint16_t k{name}ByNumber[] = {{{', '.join(map(str, order))}}};")
    for i, (_, members) in enumerate(oneofs):
        lines.append(f"constexpr std::uint16_t k{name}Oneof{i}[] = {{{', '.join(str(fields.index(m)) for m in members)}}};")
    if oneofs:
        entries = ", ".join(f'{{"{o}", &held<&{record}::{member_name(o)}>, k{name}Oneof{i}}}'
                            for i, (o, _) in enumerate(oneofs))
        lines.append(f"constexpr Oneof k{name}Oneofs[] = {{{entries}}};")
    spans = [f"k{name}Fields" if rows else "{}", f"k{name}ByNumber" if rows else "{}",
             f"k{name}Oneofs" if oneofs else "{}"]
    lines.append(f'constexpr MessageTable k{name}{{"{msg.proto.name}", {", ".join(spans)}, '
                 f"{'true' if msg.map_entry else 'false'}}};")
    return lines


def source(schema, ns, include):
    out = ["// Generated by src/grpc/gen_messages.py; do not edit.", f'#include "{include}"', "",
           '#include "grpc/protobuf_table.h"', "", f"namespace {ns} {{", "namespace {", "",
           "using namespace ::korvane::grpc::table;", ""]
    for cpp, e in schema.enums.values():
        values = ", ".join(f'{{{v.number}, "{value_name(e, v)}"}}' for v in e.value)
        out.append(f"constexpr EnumValue k{cpp}Values[] = {{{values}}};")
        out.append(f'constexpr EnumTable k{cpp}{{"{e.name}", k{cpp}Values}};')
    out.append("")
    for msg in schema.ordered():
        # A map's entry table comes before the message that holds the map.
        for f in msg.proto.field:
            entry = schema.entry(f)
            if entry:
                out += table(schema, entry, schema.pair_type(entry))
        out += table(schema, msg, msg.cpp) + [""]
    out += ["}  // namespace", "", "using ::korvane::grpc::table::MessageTable;", ""]
    for msg in schema.ordered():
        out.append(f"const MessageTable& table_of(const {msg.cpp}&) {{ return k{msg.cpp}; }}")
    out += ["", f"}}  // namespace {ns}", ""]
    return "\n".join(out)


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__)
    desc_path, header_path, source_path, include, ns = argv[1:]
    files = descriptor_pb2.FileDescriptorSet()
    with open(desc_path, "rb") as f:
        files.ParseFromString(f.read())
    try:
        schema = Schema(files.file)
        texts = ((header_path, header(schema, ns)), (source_path, source(schema, ns, include)))
    except SchemaError as e:
        sys.exit(f"gen_messages: {e}")
    for path, text in texts:
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
