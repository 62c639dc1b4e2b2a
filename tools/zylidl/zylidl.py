#!/usr/bin/env python3
"""zylidl: compiles interface definition files into a C++ header and a
type-library file (the binary format described in
platform/com/type_lib_format.h).

Usage: zylidl.py <file.idl> --header <out.h> [--tlb <out.tlb>] [-I <dir>]...

Errors are reported as "<file>:<line>: error: <text>" and exit status 1.

The subset: import (the standard oaidl/ocidl/objidl/unknwn/wtypes imports are
built in: IUnknown and IDispatch have type information, the other standard
interfaces may be used in C++-only interfaces), importlib("stdole2.tlb"),
cpp_quote, const, typedef (aliases, enums and structs, with [uuid] and tags),
interface (attributes object, uuid, dual, oleautomation, helpstring,
pointer_default, hidden, restricted, local, version, nonextensible),
dispinterface (properties: and methods: sections), coclass ([default],
[source], [restricted]) and one library block.

Method attributes: id(n or DISPID_* name), propget, propput, propputref,
helpstring, hidden, restricted and the other FUNCFLAG names. Parameter
attributes: in, out, retval, optional, defaultvalue(number, string or
enumerator), lcid, size_is, length_is (a parameter name, kept in the type
library), unique/ref/string/iid_is (accepted, no effect).

The C++ header: interfaces as abstract classes in slot order (property
accessors named get_X / put_X / putref_X), IID_/DIID_/CLSID_/LIBID_ constants,
zyl::platform::UuidOf specialisations, enums, structs, aliases, constants.

The type library holds what the library block declares or names and every
type these refer to, also when it comes from an imported file (it is copied);
methods without id() get 0x60000000 + (derivation level << 16) + index.
Constants are not in the type library.
"""
import argparse
import os
import re
import struct
import sys
import uuid as uuidlib


class IdlError(Exception):
    def __init__(self, file, line, text):
        super().__init__(f"{file}:{line}: error: {text}")


# ---------------------------------------------------------------- tokens

TOKEN_RE = re.compile(r"""
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<lcomment>//[^\n]*)
  | (?P<bcomment>/\*.*?\*/)
  | (?P<pp>\#[^\n]*)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<uuid>[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})
  | (?P<number>0[xX][0-9A-Fa-f]+[uUlL]*|\d+\.\d*(?:[eE][-+]?\d+)?|\d+[uUlL]*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct><<|>>|[{}()\[\];,=*<>:.\-+|&~])
""", re.S | re.X)


class Token:
    __slots__ = ("kind", "text", "file", "line")

    def __init__(self, kind, text, file, line):
        self.kind, self.text, self.file, self.line = kind, text, file, line

    def __repr__(self):
        return f"{self.kind}:{self.text}"


def tokenize(text, file):
    pos, line, out = 0, 1, []
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise IdlError(file, line, f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        tok = m.group(kind)
        if kind in ("string", "uuid", "number", "ident", "punct"):
            out.append(Token(kind, tok, file, line))
        line += tok.count("\n")
        pos = m.end()
    out.append(Token("eof", "", file, line))
    return out


# ---------------------------------------------------------------- model

VT = dict(EMPTY=0, I2=2, I4=3, R4=4, R8=5, CY=6, DATE=7, BSTR=8, DISPATCH=9, ERROR=10, BOOL=11,
          VARIANT=12, UNKNOWN=13, DECIMAL=14, I1=16, UI1=17, UI2=18, UI4=19, I8=20, UI8=21, INT=22,
          UINT=23, VOID=24, HRESULT=25, PTR=26, SAFEARRAY=27, CARRAY=28, USERDEFINED=29, LPSTR=30,
          LPWSTR=31)

# name -> (C++ spelling, VARTYPE, size, alignment)
BASE_TYPES = {
    "long": ("LONG", VT["I4"], 4), "LONG": ("LONG", VT["I4"], 4), "BOOL": ("BOOL", VT["I4"], 4),
    "int": ("INT", VT["INT"], 4), "INT": ("INT", VT["INT"], 4),
    "short": ("SHORT", VT["I2"], 2), "SHORT": ("SHORT", VT["I2"], 2),
    "char": ("CHAR", VT["I1"], 1), "CHAR": ("CHAR", VT["I1"], 1), "small": ("CHAR", VT["I1"], 1),
    "byte": ("BYTE", VT["UI1"], 1), "BYTE": ("BYTE", VT["UI1"], 1), "boolean": ("BOOLEAN", VT["UI1"], 1),
    "UCHAR": ("UCHAR", VT["UI1"], 1),
    "USHORT": ("USHORT", VT["UI2"], 2), "WORD": ("WORD", VT["UI2"], 2), "wchar_t": ("WCHAR", VT["UI2"], 2),
    "WCHAR": ("WCHAR", VT["UI2"], 2), "OLECHAR": ("OLECHAR", VT["UI2"], 2),
    "ULONG": ("ULONG", VT["UI4"], 4), "DWORD": ("DWORD", VT["UI4"], 4), "LCID": ("LCID", VT["UI4"], 4),
    "UINT": ("UINT", VT["UINT"], 4),
    "hyper": ("LONGLONG", VT["I8"], 8), "__int64": ("LONGLONG", VT["I8"], 8),
    "LONGLONG": ("LONGLONG", VT["I8"], 8), "ULONGLONG": ("ULONGLONG", VT["UI8"], 8),
    "int64_t": ("LONGLONG", VT["I8"], 8),
    "float": ("FLOAT", VT["R4"], 4), "FLOAT": ("FLOAT", VT["R4"], 4),
    "double": ("DOUBLE", VT["R8"], 8), "DOUBLE": ("DOUBLE", VT["R8"], 8),
    "CY": ("CY", VT["CY"], 8), "CURRENCY": ("CY", VT["CY"], 8), "DATE": ("DATE", VT["DATE"], 8),
    "BSTR": ("BSTR", VT["BSTR"], 8), "SCODE": ("SCODE", VT["ERROR"], 4),
    "VARIANT_BOOL": ("VARIANT_BOOL", VT["BOOL"], 2), "VARIANT": ("VARIANT", VT["VARIANT"], 24),
    "VARIANTARG": ("VARIANTARG", VT["VARIANT"], 24),
    "DECIMAL": ("DECIMAL", VT["DECIMAL"], 16), "void": ("void", VT["VOID"], 0),
    "HRESULT": ("HRESULT", VT["HRESULT"], 4),
    "LPSTR": ("LPSTR", VT["LPSTR"], 8), "LPCSTR": ("LPCSTR", VT["LPSTR"], 8),
    "LPWSTR": ("LPWSTR", VT["LPWSTR"], 8), "LPCWSTR": ("LPCWSTR", VT["LPWSTR"], 8),
    "LPOLESTR": ("LPOLESTR", VT["LPWSTR"], 8), "LPCOLESTR": ("LPCOLESTR", VT["LPWSTR"], 8),
}
UNSIGNED = {"long": ("ULONG", VT["UI4"], 4), "int": ("UINT", VT["UINT"], 4), "short": ("USHORT", VT["UI2"], 2),
            "char": ("UCHAR", VT["UI1"], 1), "hyper": ("ULONGLONG", VT["UI8"], 8),
            "__int64": ("ULONGLONG", VT["UI8"], 8), "small": ("UCHAR", VT["UI1"], 1)}
ALIGN_OF_VT = {VT["VARIANT"]: 8, VT["DECIMAL"]: 8, VT["CY"]: 8}

# Interfaces that every IDL file knows: name -> (IID, base, own method count)
STD_INTERFACES = {
    "IUnknown": ("00000000-0000-0000-C000-000000000046", None, 3),
    "IDispatch": ("00020400-0000-0000-C000-000000000046", "IUnknown", 4),
}
# Further interfaces declared by platform/com/com_interfaces.h: usable as
# parameter types (their type information is not in our libraries).
STD_EXTERNAL = {"IClassFactory", "ITypeLib", "ITypeInfo", "ITypeComp", "IStream", "ISequentialStream",
                "IEnumVARIANT", "IEnumUnknown", "IConnectionPointContainer", "IConnectionPoint",
                "IEnumConnectionPoints", "IEnumConnections", "IErrorInfo", "ICreateErrorInfo",
                "ISupportErrorInfo", "IMarshal", "IGlobalInterfaceTable", "IMoniker", "IBindCtx",
                "IRunningObjectTable", "IEnumMoniker", "IPersist", "IPersistStream", "IProvideClassInfo"}
STD_IMPORTS = {"unknwn.idl", "oaidl.idl", "ocidl.idl", "objidl.idl", "wtypes.idl", "oleidl.idl"}

TKIND = dict(ENUM=0, RECORD=1, MODULE=2, INTERFACE=3, DISPATCH=4, COCLASS=5, ALIAS=6, UNION=7)
TYPEFLAG = dict(appobject=0x1, cancreate=0x2, licensed=0x4, predeclid=0x8, hidden=0x10, control=0x20,
                dual=0x40, nonextensible=0x80, oleautomation=0x100, restricted=0x200, aggregatable=0x400,
                replaceable=0x800, dispatchable=0x1000, reverse_bind=0x2000, proxy=0x4000)
FUNCFLAG = dict(restricted=0x1, source=0x2, bindable=0x4, requestedit=0x8, displaybind=0x10,
                defaultbind=0x20, hidden=0x40, usesgetlasterror=0x80, defaultcollelem=0x100,
                uidefault=0x200, nonbrowsable=0x400, replaceable=0x800, immediatebind=0x1000)
PARAMFLAG = dict(NONE=0, IN=0x1, OUT=0x2, LCID=0x4, RETVAL=0x8, OPT=0x10, HASDEFAULT=0x20)
IMPLTYPEFLAG = dict(default=0x1, source=0x2, restricted=0x4, defaultvtable=0x8)
INVOKE = dict(FUNC=1, PROPERTYGET=2, PROPERTYPUT=4, PROPERTYPUTREF=8)
FUNCKIND = dict(VIRTUAL=0, PUREVIRTUAL=1, NONVIRTUAL=2, STATIC=3, DISPATCH=4)
VARKIND = dict(PERINSTANCE=0, STATIC=1, CONST=2, DISPATCH=3)
CC_STDCALL = 4
HREF_IUNKNOWN = 0xFFFF0000
HREF_IDISPATCH = 0xFFFF0001


DISPID_NAMES = {"DISPID_VALUE": 0, "DISPID_UNKNOWN": -1, "DISPID_PROPERTYPUT": -3, "DISPID_NEWENUM": -4,
                "DISPID_EVALUATE": -5, "DISPID_CONSTRUCTOR": -6, "DISPID_DESTRUCTOR": -7, "DISPID_COLLECT": -8}


def parse_int(text, file, line):
    t = text.replace(" ", "")
    if t in DISPID_NAMES:
        return DISPID_NAMES[t]
    try:
        v = int(t.rstrip("uUlL") if not t.lower().startswith("0x") else t.rstrip("uUlL"), 0)
    except ValueError:
        raise IdlError(file, line, f"'{text}' is not a number")
    if v > 0x7FFFFFFF:
        v -= 1 << 32
    if not -0x80000000 <= v <= 0x7FFFFFFF:
        raise IdlError(file, line, f"'{text}' is out of range")
    return v


KNOWN_ATTRIBUTES = {
    "uuid", "object", "dual", "oleautomation", "helpstring", "helpcontext", "helpfile", "helpstringcontext",
    "helpstringdll", "pointer_default", "hidden", "restricted", "local", "version", "nonextensible", "appobject",
    "licensed", "control", "noncreatable", "aggregatable", "proxy", "id", "propget", "propput", "propputref", "in",
    "out", "retval", "optional", "defaultvalue", "size_is", "length_is", "max_is", "first_is", "last_is", "lcid",
    "unique", "ref", "ptr", "string", "iid_is", "switch_is", "switch_type", "bindable", "requestedit",
    "displaybind", "defaultbind", "source", "default", "defaultvtable", "vararg", "readonly", "public", "v1_enum",
    "custom", "call_as", "async_uuid", "nonbrowsable", "uidefault", "defaultcollelem", "immediatebind",
    "replaceable", "usesgetlasterror", "range", "annotation", "transmit_as", "wire_marshal", "user_marshal",
    "context_handle", "ignore", "entry", "dllname", "odl", "predeclid", "reversebind",
}


class TypeRef:
    """A type as written: base name plus pointer levels, or a SAFEARRAY, or an
    array with bounds."""

    def __init__(self, name, ptr=0, safearray=None, const=False, dims=None, unsigned=False):
        self.name, self.ptr, self.safearray, self.const = name, ptr, safearray, const
        self.dims = dims or []
        self.unsigned = unsigned


class Decl:
    def __init__(self, kind, name, attrs, file, line):
        self.kind, self.name, self.attrs, self.file, self.line = kind, name, attrs, file, line
        self.base = None
        self.methods = []     # interface / dispinterface methods
        self.props = []       # dispinterface properties
        self.members = []     # struct members / enum values
        self.coclass = []     # (attrs, interface name)
        self.alias = None
        self.tag = None
        self.in_library = False
        self.external = False  # defined in an imported file


class Method:
    def __init__(self, name, ret, params, attrs, line):
        self.name, self.ret, self.params, self.attrs, self.line = name, ret, params, attrs, line


class Param:
    def __init__(self, name, type_, attrs):
        self.name, self.type, self.attrs = name, type_, attrs


# ---------------------------------------------------------------- parser

class Parser:
    def __init__(self, compiler, tokens, file, external):
        self.c, self.toks, self.i, self.file, self.external = compiler, tokens, 0, file, external

    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def error(self, text, tok=None):
        tok = tok or self.peek()
        raise IdlError(tok.file, tok.line, text)

    def accept(self, text):
        if self.peek().text == text and self.peek().kind != "string":
            return self.next()
        return None

    def expect(self, text):
        t = self.peek()
        if t.text != text or t.kind == "string":
            self.error(f"expected '{text}' but found '{t.text or 'end of file'}'")
        return self.next()

    def ident(self, what="a name"):
        t = self.peek()
        if t.kind != "ident":
            self.error(f"expected {what} but found '{t.text or 'end of file'}'")
        return self.next().text

    def string(self):
        t = self.peek()
        if t.kind != "string":
            self.error(f"expected a string but found '{t.text or 'end of file'}'")
        self.next()
        return bytes(t.text[1:-1], "utf-8").decode("unicode_escape") if "\\" in t.text else t.text[1:-1]

    # [a, b(x), uuid(...)] -> dict name -> value (True when no argument)
    def attributes(self):
        attrs = {}
        if not self.accept("["):
            return attrs
        while True:
            tok = self.peek()
            name = self.ident("an attribute")
            value = True
            if self.accept("("):
                if name == "uuid":
                    t = self.next()
                    text = t.text.strip('"')
                    try:
                        value = uuidlib.UUID(text)
                    except ValueError:
                        self.error(f"malformed uuid '{t.text}'", t)
                    self.expect(")")
                else:
                    value = self.balanced_text()
            if name not in KNOWN_ATTRIBUTES:
                self.error(f"unknown attribute '{name}'", tok)
            if name in attrs and name not in ("in", "out"):
                self.error(f"attribute '{name}' given twice", tok)
            attrs[name] = value
            attrs.setdefault("_line", tok.line)
            if self.accept("]"):
                return attrs
            self.expect(",")

    def balanced_text(self):
        depth, parts = 1, []
        while True:
            t = self.next()
            if t.kind == "eof":
                self.error("unterminated attribute argument", t)
            if t.text == "(" and t.kind == "punct":
                depth += 1
            elif t.text == ")" and t.kind == "punct":
                depth -= 1
                if depth == 0:
                    return " ".join(parts)
            parts.append(t.text)

    def parse_file(self):
        while self.peek().kind != "eof":
            self.top_level(in_library=False)

    def top_level(self, in_library):
        t = self.peek()
        if t.text == "import":
            self.next()
            while True:
                name = self.string()
                self.c.import_file(name, t)
                if not self.accept(","):
                    break
            self.expect(";")
            return
        if t.text == "importlib":
            self.next()
            self.expect("(")
            name = self.string()
            self.expect(")")
            self.expect(";")
            if name.lower() not in ("stdole2.tlb", "stdole32.tlb"):
                self.error(f"importlib of '{name}' is not supported (only stdole2.tlb)", t)
            return
        if t.text == "cpp_quote":
            self.next()
            self.expect("(")
            text = self.string()
            self.expect(")")
            if not self.external:
                self.c.cpp_quotes.append(text)
            return
        if t.text == "const":
            self.next()
            type_ = self.type_ref()
            name = self.ident()
            self.expect("=")
            value = self.expression_until((";",))
            self.expect(";")
            d = Decl("const", name, {}, t.file, t.line)
            d.alias, d.value = type_, value
            self.c.add(d, self)
            return
        attrs = self.attributes()
        t = self.peek()
        kw = t.text
        if kw == "interface":
            self.interface(attrs, in_library)
        elif kw == "dispinterface":
            self.dispinterface(attrs, in_library)
        elif kw == "coclass":
            self.coclass_(attrs, in_library)
        elif kw == "library":
            if in_library:
                self.error("library blocks do not nest")
            self.library(attrs)
        elif kw == "typedef":
            self.typedef(attrs, in_library)
        elif kw in ("enum", "struct") and self.peek(1).kind == "ident" and self.peek(2).text in ("{", ";"):
            self.tagged(kw, attrs, in_library)
        else:
            self.error(f"unexpected '{kw or 'end of file'}'")

    def check_uuid(self, attrs, what, tok):
        if "uuid" not in attrs:
            self.error(f"{what} needs a uuid attribute", tok)

    def interface(self, attrs, in_library):
        t = self.next()
        name = self.ident("an interface name")
        if self.accept(";"):
            self.c.mention(name, t, in_library)
            return
        d = Decl("interface", name, attrs, t.file, t.line)
        if self.accept(":"):
            d.base = self.ident("a base interface")
        elif name != "IUnknown":
            self.error(f"interface {name} needs a base interface", t)
        if "object" not in attrs and "local" not in attrs and "dual" not in attrs and \
           "oleautomation" not in attrs:
            self.error(f"interface {name} must be an [object] interface", t)
        self.check_uuid(attrs, f"interface {name}", t)
        self.expect("{")
        while not self.accept("}"):
            d.methods.append(self.method())
        self.accept(";")
        d.in_library = in_library
        self.c.add(d, self)

    def method(self):
        attrs = self.attributes()
        line = self.peek().line
        ret = self.type_ref()
        name = self.ident("a method name")
        self.expect("(")
        params = []
        if not self.accept(")"):
            if self.peek().text == "void" and self.peek(1).text == ")":
                self.next()
                self.next()
            else:
                while True:
                    pattrs = self.attributes()
                    ptype = self.type_ref()
                    pname = self.ident("a parameter name")
                    while self.accept("["):
                        size = self.expression_until(("]",))
                        self.expect("]")
                        ptype.dims.append(size)
                    params.append(Param(pname, ptype, pattrs))
                    if self.accept(")"):
                        break
                    self.expect(",")
        self.expect(";")
        return Method(name, ret, params, attrs, line)

    def expression_until(self, ends):
        parts = []
        while self.peek().text not in ends or self.peek().kind == "string":
            t = self.next()
            if t.kind == "eof":
                self.error("unexpected end of file in an expression", t)
            parts.append(t.text)
        if not parts:
            self.error("expected an expression")
        return " ".join(parts)

    def type_ref(self):
        const = bool(self.accept("const"))
        t = self.peek()
        if t.text == "SAFEARRAY":
            self.next()
            self.expect("(")
            elem = self.type_ref()
            self.expect(")")
            tr = TypeRef("SAFEARRAY", safearray=elem, const=const)
        else:
            unsigned = False
            if t.text in ("unsigned", "signed"):
                unsigned = t.text == "unsigned"
                self.next()
                if self.peek().text not in UNSIGNED:
                    tr = TypeRef("int", unsigned=unsigned, const=const)
                    return self.pointers(tr)
            if self.peek().text in ("struct", "enum"):
                self.next()
            name = self.ident("a type")
            if name in ("long", "short") and self.peek().text == "int":
                self.next()
            if name == "long" and self.peek().text == "long":
                self.next()
                name = "hyper"
            tr = TypeRef(name, const=const, unsigned=unsigned)
        self.accept("const")
        return self.pointers(tr)

    def pointers(self, tr):
        while self.accept("*"):
            tr.ptr += 1
            self.accept("const")
        return tr

    def dispinterface(self, attrs, in_library):
        t = self.next()
        name = self.ident("a dispinterface name")
        if self.accept(";"):
            self.c.mention(name, t, in_library)
            return
        d = Decl("dispinterface", name, attrs, t.file, t.line)
        self.check_uuid(attrs, f"dispinterface {name}", t)
        self.expect("{")
        while not self.accept("}"):
            section = self.ident("'properties' or 'methods'")
            self.expect(":")
            if section == "properties":
                while self.peek().text not in ("methods", "}"):
                    pattrs = self.attributes()
                    ptype = self.type_ref()
                    pname = self.ident("a property name")
                    self.expect(";")
                    d.props.append(Param(pname, ptype, pattrs))
            elif section == "methods":
                while self.peek().text not in ("properties", "}"):
                    d.methods.append(self.method())
            else:
                self.error(f"unexpected '{section}' in dispinterface {name}")
        self.accept(";")
        d.in_library = in_library
        self.c.add(d, self)

    def coclass_(self, attrs, in_library):
        t = self.next()
        name = self.ident("a coclass name")
        d = Decl("coclass", name, attrs, t.file, t.line)
        self.check_uuid(attrs, f"coclass {name}", t)
        self.expect("{")
        while not self.accept("}"):
            iattrs = self.attributes()
            kw = self.peek().text
            if kw not in ("interface", "dispinterface"):
                self.error(f"expected 'interface' or 'dispinterface' in coclass {name}")
            self.next()
            iname = self.ident("an interface name")
            self.expect(";")
            d.coclass.append((iattrs, iname, self.peek().line))
        self.accept(";")
        d.in_library = in_library
        self.c.add(d, self)

    def library(self, attrs):
        t = self.next()
        name = self.ident("a library name")
        self.check_uuid(attrs, f"library {name}", t)
        if self.c.library is not None:
            self.error("only one library block per file", t)
        d = Decl("library", name, attrs, t.file, t.line)
        self.c.library = d
        self.expect("{")
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error(f"library {name} is not closed")
            self.top_level(in_library=True)
        self.accept(";")

    def enum_body(self, d):
        self.expect("{")
        while not self.accept("}"):
            mattrs = self.attributes()
            mname = self.ident("an enumerator")
            value = None
            if self.accept("="):
                value = self.expression_until((",", "}"))
            d.members.append((mname, value, mattrs))
            if not self.accept(","):
                self.expect("}")
                break

    def struct_body(self, d):
        self.expect("{")
        while not self.accept("}"):
            mattrs = self.attributes()
            mtype = self.type_ref()
            mname = self.ident("a member name")
            while self.accept("["):
                size = self.expression_until(("]",))
                self.expect("]")
                mtype.dims.append(size)
            self.expect(";")
            d.members.append((mname, mtype, mattrs))

    def tagged(self, kw, attrs, in_library):
        t = self.next()
        tag = self.ident()
        d = Decl(kw, tag, attrs, t.file, t.line)
        if self.accept(";"):
            return
        (self.enum_body if kw == "enum" else self.struct_body)(d)
        self.expect(";")
        d.in_library = in_library
        self.c.add(d, self)

    def typedef(self, attrs, in_library):
        t = self.next()
        more = self.attributes()
        attrs.update(more)
        kw = self.peek().text
        if kw in ("enum", "struct"):
            self.next()
            tag = self.ident() if self.peek().kind == "ident" else None
            d = Decl(kw, None, attrs, t.file, t.line)
            d.tag = tag
            (self.enum_body if kw == "enum" else self.struct_body)(d)
            d.name = self.ident(f"the {kw} type name")
            while self.accept(","):
                self.accept("*")
                self.ident()
            self.expect(";")
        else:
            alias = self.type_ref()
            name = self.ident("the typedef name")
            self.expect(";")
            d = Decl("alias", name, attrs, t.file, t.line)
            d.alias = alias
        d.in_library = in_library
        self.c.add(d, self)


# ---------------------------------------------------------------- compiler

class Compiler:
    def __init__(self, include_dirs):
        self.include_dirs = include_dirs
        self.decls = {}
        self.order = []
        self.library = None
        self.mentioned = []
        self.imports = []          # headers to include
        self.imported_files = set()
        self.cpp_quotes = []
        self.external_depth = 0

    def import_file(self, name, tok):
        if name.lower() in STD_IMPORTS:
            return
        base_dir = os.path.dirname(tok.file)
        for d in [base_dir] + self.include_dirs:
            path = os.path.join(d, name)
            if os.path.isfile(path):
                break
        else:
            raise IdlError(tok.file, tok.line, f"cannot find imported file '{name}'")
        if self.external_depth == 0:
            self.imports.append(os.path.splitext(os.path.basename(name))[0] + ".h")
        real = os.path.realpath(path)
        if real in self.imported_files:
            return
        if self.external_depth > 16:
            raise IdlError(tok.file, tok.line, "imports nest too deeply")
        self.imported_files.add(real)
        self.external_depth += 1
        saved = self.library
        self.library = None
        self.parse(path, external=True)
        self.library = saved
        self.external_depth -= 1

    def parse(self, path, external=False):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise IdlError(path, 0, f"cannot read: {e.strerror}")
        Parser(self, tokenize(text, path), path, external).parse_file()

    def add(self, d, parser):
        d.external = parser.external
        if d.name in self.decls:
            old = self.decls[d.name]
            raise IdlError(d.file, d.line, f"'{d.name}' is already defined at {old.file}:{old.line}")
        if d.name in STD_INTERFACES or d.name in STD_EXTERNAL:
            raise IdlError(d.file, d.line, f"'{d.name}' is a predefined interface")
        self.decls[d.name] = d
        self.order.append(d)

    def mention(self, name, tok, in_library):
        if in_library:
            self.mentioned.append((name, tok))

    # -- checks and derived facts

    def check(self):
        for d in self.order:
            if d.kind == "interface":
                self.method_count(d.name, d.file, d.line)
                for m in d.methods:
                    self.check_method(d, m)
            elif d.kind == "dispinterface":
                for m in d.methods:
                    self.check_method(d, m)
                for p in d.props:
                    self.vt_of(p.type, d.file, d.line)
            elif d.kind == "coclass":
                for attrs, iname, line in d.coclass:
                    if iname not in self.decls and iname not in STD_INTERFACES:
                        raise IdlError(d.file, line, f"unknown interface '{iname}' in coclass {d.name}")
            elif d.kind == "struct":
                for mname, mtype, _ in d.members:
                    self.vt_of(mtype, d.file, d.line)
        for name, tok in self.mentioned:
            if name not in self.decls and name not in STD_INTERFACES:
                raise IdlError(tok.file, tok.line, f"unknown interface '{name}'")

    def check_method(self, d, m):
        self.vt_of(m.ret, d.file, m.line)
        names = set()
        for i, p in enumerate(m.params):
            if p.name in names:
                raise IdlError(d.file, m.line, f"parameter '{p.name}' given twice in {d.name}::{m.name}")
            names.add(p.name)
            self.vt_of(p.type, d.file, m.line)
            if "retval" in p.attrs:
                if "out" not in p.attrs or i != len(m.params) - 1:
                    raise IdlError(d.file, m.line,
                                   f"[retval] must be the last parameter and [out] in {d.name}::{m.name}")
            if "out" in p.attrs and p.type.ptr == 0 and p.type.name not in ("BSTR",) and not p.type.dims:
                raise IdlError(d.file, m.line, f"[out] parameter '{p.name}' of {d.name}::{m.name} must be a pointer")
            for key in ("size_is", "length_is"):
                if key in p.attrs:
                    ref = p.attrs[key].strip().lstrip("*").strip()
                    if not any(q.name == ref for q in m.params) and not re.fullmatch(r"\d+", ref):
                        raise IdlError(d.file, m.line, f"{key}({p.attrs[key]}) names no parameter of {d.name}::{m.name}")
        kinds = [k for k in ("propget", "propput", "propputref") if k in m.attrs]
        if len(kinds) > 1:
            raise IdlError(d.file, m.line, f"{d.name}::{m.name} has more than one property kind")

    def method_count(self, name, file, line, depth=0):
        """Number of vtable slots of an interface, its bases included."""
        if depth > 64:
            raise IdlError(file, line, f"interface {name} derives from itself")
        if name in STD_INTERFACES:
            iid, base, own = STD_INTERFACES[name]
            return own + (self.method_count(base, file, line, depth + 1) if base else 0)
        d = self.decls.get(name)
        if d is None or d.kind != "interface":
            raise IdlError(file, line, f"unknown base interface '{name}'")
        base = self.method_count(d.base, d.file, d.line, depth + 1) if d.base else 0
        return base + len(d.methods)

    def nesting(self, name):
        n = 0
        while name is not None:
            n += 1
            if name in STD_INTERFACES:
                name = STD_INTERFACES[name][1]
            else:
                name = self.decls[name].base
        return n - 1

    def is_interface(self, name):
        return name in STD_INTERFACES or name in STD_EXTERNAL or \
            (name in self.decls and self.decls[name].kind in ("interface", "dispinterface"))

    def vt_of(self, tr, file, line):
        """Validates a type and returns its base VARTYPE."""
        if tr.safearray is not None:
            self.vt_of(tr.safearray, file, line)
            return VT["SAFEARRAY"]
        if tr.unsigned:
            if tr.name not in UNSIGNED:
                raise IdlError(file, line, f"'unsigned {tr.name}' is not a type")
            return UNSIGNED[tr.name][1]
        if tr.name in BASE_TYPES:
            return BASE_TYPES[tr.name][1]
        if tr.name in ("GUID", "IID", "CLSID", "UUID", "REFIID", "REFGUID", "REFCLSID"):
            return VT["USERDEFINED"]
        if self.is_interface(tr.name):
            if tr.ptr == 0:
                raise IdlError(file, line, f"interface '{tr.name}' can only be used through a pointer")
            return VT["USERDEFINED"]
        d = self.decls.get(tr.name)
        if d is None:
            raise IdlError(file, line, f"unknown type '{tr.name}'")
        if d.kind in ("enum", "struct", "alias"):
            return VT["USERDEFINED"]
        raise IdlError(file, line, f"'{tr.name}' is not a type")

    # -- C++ header

    def cpp_type(self, tr):
        if tr.safearray is not None:
            s = "SAFEARRAY*"
        elif tr.unsigned:
            s = UNSIGNED[tr.name][0]
        elif tr.name in BASE_TYPES:
            s = BASE_TYPES[tr.name][0]
        else:
            s = tr.name
        if tr.const and tr.name not in ("REFIID", "REFGUID", "REFCLSID"):
            s = "const " + s
        return s + "*" * tr.ptr

    def cpp_param(self, p):
        s = f"{self.cpp_type(p.type)} {p.name}"
        for dim in p.type.dims:
            s += f"[{dim}]"
        return s

    def guid_init(self, u):
        b = u.bytes
        d4 = ", ".join(f"0x{x:02X}" for x in b[8:])
        return f"{{0x{u.fields[0]:08X}, 0x{u.fields[1]:04X}, 0x{u.fields[2]:04X}, {{{d4}}}}}"

    def header(self, source_name):
        out = []
        w = out.append
        w(f"// Generated by zylidl from {source_name}. Do not edit.")
        w("#pragma once\n")
        w('#include "platform/com/com_interfaces.h"')
        w('#include "platform/com/uuid_of.h"')
        for h in self.imports:
            w(f'#include "{h}"')
        w("")
        w("#if defined(__GNUC__)\n#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wnon-virtual-dtor\"\n#endif\n")
        for q in self.cpp_quotes:
            w(q)
        local = [d for d in self.order if not d.external]
        # Forward declarations so that interfaces may refer to each other.
        for d in local:
            if d.kind in ("interface", "dispinterface"):
                w(f"struct {d.name};")
        w("")
        uuid_specs = []
        for d in local:
            if d.kind == "const":
                w(f"inline constexpr {self.cpp_type(d.alias)} {d.name} = {d.value};\n")
            elif d.kind == "enum":
                tag = d.tag or d.name
                w(f"enum {tag} : {self.enum_base(d)} {{")
                for mname, value, _ in d.members:
                    w(f"  {mname}" + (f" = {value}," if value is not None else ","))
                w("};")
                if tag != d.name:
                    w(f"using {d.name} = {tag};")
                w("")
            elif d.kind == "struct":
                tag = d.tag or d.name
                w(f"struct {tag} {{")
                for mname, mtype, _ in d.members:
                    dims = "".join(f"[{x}]" for x in mtype.dims)
                    w(f"  {self.cpp_type(mtype)} {mname}{dims};")
                w("};")
                if tag != d.name:
                    w(f"using {d.name} = {tag};")
                w("")
            elif d.kind == "alias":
                w(f"using {d.name} = {self.cpp_type(d.alias)};\n")
            elif d.kind == "interface":
                u = d.attrs["uuid"]
                w(f"// {{{str(u).upper()}}}")
                w(f"inline constexpr IID IID_{d.name}{self.guid_init(u)};")
                w(f"struct {d.name} : public {d.base} {{")
                for m in d.methods:
                    params = ", ".join(self.cpp_param(p) for p in m.params)
                    ret = self.cpp_type(m.ret)
                    # Property accessors get the get_/put_/putref_ prefix in C++.
                    prefix = next((pre for a, pre in (("propget", "get_"), ("propput", "put_"),
                                                      ("propputref", "putref_")) if a in m.attrs), "")
                    if ret == "HRESULT":
                        w(f"  STDMETHOD({prefix}{m.name})({params}) PURE;")
                    else:
                        w(f"  STDMETHOD_({ret}, {prefix}{m.name})({params}) PURE;")
                w("};\n")
                uuid_specs.append((d.name, f"IID_{d.name}"))
            elif d.kind == "dispinterface":
                u = d.attrs["uuid"]
                w(f"// {{{str(u).upper()}}}")
                w(f"inline constexpr IID DIID_{d.name}{self.guid_init(u)};")
                w(f"struct {d.name} : public IDispatch {{}};\n")
                uuid_specs.append((d.name, f"DIID_{d.name}"))
            elif d.kind == "coclass":
                u = d.attrs["uuid"]
                w(f"// {{{str(u).upper()}}}")
                w(f"inline constexpr CLSID CLSID_{d.name}{self.guid_init(u)};")
                w(f"class {d.name};\n")
                uuid_specs.append((d.name, f"CLSID_{d.name}"))
            if d.kind in ("enum", "struct") and "uuid" in d.attrs:
                uuid_specs.append((d.name, None))
                w(f"inline constexpr GUID GUID_{d.name}{self.guid_init(d.attrs['uuid'])};\n")
        if self.library is not None:
            u = self.library.attrs["uuid"]
            w(f"// {{{str(u).upper()}}}")
            w(f"inline constexpr GUID LIBID_{self.library.name}{self.guid_init(u)};\n")
        w("namespace zyl::platform {")
        for name, const in uuid_specs:
            w(f"template <> struct UuidOf<{name}> {{")
            w(f"  static constexpr GUID value = {const or 'GUID_' + name};")
            w("};")
        w("}  // namespace zyl::platform\n")
        w("#if defined(__GNUC__)\n#pragma GCC diagnostic pop\n#endif")
        return "\n".join(out) + "\n"

    # -- type library

    def library_types(self):
        """Types that go into the library: those declared in the library
        block and everything they refer to."""
        chosen, order = set(), []

        def want(name):
            if name in chosen or name in STD_INTERFACES or name in STD_EXTERNAL:
                return
            d = self.decls.get(name)
            if d is None or d.kind in ("const",):
                return
            chosen.add(name)
            order.append(d)
            if d.base:
                want(d.base)
            for m in d.methods:
                for tr in [m.ret] + [p.type for p in m.params]:
                    want_type(tr)
            for p in d.props:
                want_type(p.type)
            if d.kind == "struct":
                for _, mtype, _ in d.members:
                    want_type(mtype)
            if d.kind == "alias":
                want_type(d.alias)
            for _, iname, _ in d.coclass:
                want(iname)

        def want_type(tr):
            while tr.safearray is not None:
                tr = tr.safearray
            if tr.name in ("GUID", "IID", "CLSID", "UUID", "REFIID", "REFGUID", "REFCLSID"):
                want_guid()
            else:
                want(tr.name)

        def want_guid():
            if "GUID" not in chosen:
                chosen.add("GUID")
                order.append(self.guid_record())

        for d in self.order:
            if d.in_library and not d.external:
                want(d.name)
        for name, _ in self.mentioned:
            want(name)
        return order

    def guid_record(self):
        d = Decl("struct", "GUID", {"uuid": uuidlib.UUID("00000000-0000-0000-0000-000000000000")}, "<builtin>", 0)
        d.members = [("Data1", TypeRef("ULONG"), {}), ("Data2", TypeRef("USHORT"), {}),
                     ("Data3", TypeRef("USHORT"), {}), ("Data4", TypeRef("BYTE", dims=["8"]), {})]
        d.builtin = True
        return d

    def tlb(self):
        lib = self.library
        types = self.library_types()
        index = {d.name: i for i, d in enumerate(types)}
        out = bytearray()

        def u8(v): out.extend(struct.pack("<B", v))
        def u16(v): out.extend(struct.pack("<H", v & 0xFFFF))
        def u32(v): out.extend(struct.pack("<I", v & 0xFFFFFFFF))
        def i32(v): out.extend(struct.pack("<i", v))
        def guid(u): out.extend(u.bytes_le)
        def string(s):
            b = (s or "").encode("utf-8")
            u32(len(b))
            out.extend(b)

        def href_of(name):
            if name == "IUnknown":
                return HREF_IUNKNOWN
            if name == "IDispatch":
                return HREF_IDISPATCH
            if name in ("IID", "CLSID", "UUID", "REFIID", "REFGUID", "REFCLSID"):
                name = "GUID"
            return index[name]

        def typedesc(tr, file, line, ptr=None, dims=True):
            ptr = tr.ptr if ptr is None else ptr
            if dims and tr.dims:
                u16(VT["CARRAY"])
                u16(len(tr.dims))
                for x in tr.dims:
                    try:
                        u32(int(x, 0))
                    except ValueError:
                        raise IdlError(file, line, f"array bound '{x}' must be a number in a type library")
                    i32(0)
                typedesc(tr, file, line, ptr, dims=False)
                return
            if tr.name in ("REFIID", "REFGUID", "REFCLSID"):
                ptr += 1
            if tr.name in ("IUnknown", "IDispatch") and ptr >= 1:
                ptr -= 1
                for _ in range(ptr):
                    u16(VT["PTR"])
                u16(VT["UNKNOWN"] if tr.name == "IUnknown" else VT["DISPATCH"])
                return
            for _ in range(ptr):
                u16(VT["PTR"])
            if tr.safearray is not None:
                u16(VT["SAFEARRAY"])
                typedesc(tr.safearray, file, line)
                return
            if tr.name in STD_EXTERNAL:
                raise IdlError(file, line, f"interface '{tr.name}' has no type information in this library; "
                                           "use IUnknown* in automation interfaces")
            vt = self.vt_of(tr, file, line)
            u16(vt)
            if vt == VT["USERDEFINED"]:
                u32(href_of(tr.name))

        def default_value(text, file, line):
            text = text.strip()
            if text.startswith('"'):
                u16(VT["BSTR"])
                string(text.strip('"'))
                return
            try:
                v = int(text.rstrip("uUlL"), 0)
                u16(VT["I4"])
                out.extend(struct.pack("<q", v))
                return
            except ValueError:
                pass
            try:
                v = float(text)
                u16(VT["R8"])
                out.extend(struct.pack("<d", v))
                return
            except ValueError:
                pass
            # An enumerator of an enum in this file.
            for d in self.order:
                if d.kind == "enum":
                    for mname, value, _ in self.enum_values(d):
                        if mname == text:
                            u16(VT["I4"])
                            out.extend(struct.pack("<q", value))
                            return
            raise IdlError(file, line, f"cannot evaluate defaultvalue({text})")

        out.extend(b"ZYLTLB\r\n")
        u32(1)
        u32(0)  # file length, patched below
        guid(lib.attrs["uuid"])
        major, minor = self.version(lib)
        u16(major)
        u16(minor)
        u32(int(lib.attrs.get("lcid", "0"), 0))
        u16(3)  # SYS_WIN64
        libflags = (0x1 if "restricted" in lib.attrs else 0) | (0x4 if "hidden" in lib.attrs else 0) | \
                   (0x2 if "control" in lib.attrs else 0)
        u16(libflags)
        string(lib.name)
        string(self.helpstring(lib))
        u32(int(lib.attrs.get("helpcontext", "0"), 0))
        u32(len(types))
        for d in types:
            kind = {"interface": "INTERFACE", "dispinterface": "DISPATCH", "coclass": "COCLASS",
                    "enum": "ENUM", "struct": "RECORD", "alias": "ALIAS"}[d.kind]
            u8(TKIND[kind])
            flags = 0
            for a in d.attrs:
                if a in TYPEFLAG:
                    flags |= TYPEFLAG[a]
            if d.kind == "dispinterface":
                flags |= TYPEFLAG["dispatchable"]
            if d.kind == "interface" and self.derives_from_dispatch(d.name):
                flags |= TYPEFLAG["dispatchable"]
                if "dual" in d.attrs:
                    flags |= TYPEFLAG["oleautomation"]
            if d.kind == "coclass" and "noncreatable" not in d.attrs:
                flags |= TYPEFLAG["cancreate"]
            u16(flags)
            guid(d.attrs.get("uuid") or uuidlib.UUID(int=0))
            major, minor = self.version(d)
            u16(major)
            u16(minor)
            string(d.name)
            string(self.helpstring(d))
            u32(int(d.attrs.get("helpcontext", "0"), 0) if d.attrs.get("helpcontext") else 0)
            size, align = self.size_align(d)
            u32(size)
            u16(align)
            if d.kind == "alias":
                typedesc(d.alias, d.file, d.line)
            # implemented types
            impls = []
            if d.kind == "interface" and d.base:
                impls.append((href_of(d.base), 0))
            elif d.kind == "dispinterface":
                impls.append((HREF_IDISPATCH, 0))
            elif d.kind == "coclass":
                for attrs, iname, _ in d.coclass:
                    f = 0
                    for a in attrs:
                        if a in IMPLTYPEFLAG:
                            f |= IMPLTYPEFLAG[a]
                    impls.append((href_of(iname), f))
            u16(len(impls))
            for h, f in impls:
                u32(h)
                u32(f)
            # functions
            methods = d.methods
            u16(len(methods))
            first_slot = self.method_count(d.base, d.file, d.line) if d.kind == "interface" and d.base else 0
            level = self.nesting(d.name) if d.kind == "interface" else 0
            prop_ids = {}
            for n, m in enumerate(methods):
                invkind = INVOKE["FUNC"]
                for a, k in (("propget", "PROPERTYGET"), ("propput", "PROPERTYPUT"),
                             ("propputref", "PROPERTYPUTREF")):
                    if a in m.attrs:
                        invkind = INVOKE[k]
                if "id" in m.attrs:
                    memid = parse_int(m.attrs["id"], d.file, m.line)
                elif invkind != INVOKE["FUNC"] and m.name in prop_ids:
                    memid = prop_ids[m.name]
                else:
                    memid = 0x60000000 + (level << 16) + n
                if invkind != INVOKE["FUNC"]:
                    prop_ids.setdefault(m.name, memid)
                i32(memid)
                u8(FUNCKIND["DISPATCH"] if d.kind == "dispinterface" else FUNCKIND["PUREVIRTUAL"])
                u8(invkind)
                u8(CC_STDCALL)
                fflags = 0
                for a in m.attrs:
                    if a in FUNCFLAG:
                        fflags |= FUNCFLAG[a]
                u16(fflags)
                u16(first_slot + n if d.kind == "interface" else 0xFFFF)
                string(m.name)
                string(self.helpstring(m))
                typedesc(m.ret, d.file, m.line)
                u16(len(m.params))
                for p in m.params:
                    string(p.name)
                    typedesc(p.type, d.file, m.line)
                    pf = 0
                    for a, k in (("in", "IN"), ("out", "OUT"), ("lcid", "LCID"), ("retval", "RETVAL"),
                                 ("optional", "OPT")):
                        if a in p.attrs:
                            pf |= PARAMFLAG[k]
                    if "defaultvalue" in p.attrs:
                        pf |= PARAMFLAG["HASDEFAULT"] | PARAMFLAG["OPT"]
                    u16(pf)
                    if "defaultvalue" in p.attrs:
                        default_value(p.attrs["defaultvalue"], d.file, m.line)
                    size_is = p.attrs.get("size_is")
                    length_is = p.attrs.get("length_is")
                    u16(self.param_index(m, size_is))
                    u16(self.param_index(m, length_is))
            # variables
            vars_ = []
            if d.kind == "dispinterface":
                for n, p in enumerate(d.props):
                    memid = parse_int(p.attrs["id"], d.file, d.line) if "id" in p.attrs else 0x60000000 + n
                    vf = 0x1 if "readonly" in p.attrs else 0
                    if "hidden" in p.attrs:
                        vf |= 0x40
                    vars_.append((memid, VARKIND["DISPATCH"], vf, 0, p.name, self.helpstring(p), p.type, None))
            elif d.kind == "enum":
                for n, (mname, value, mattrs) in enumerate(self.enum_values(d)):
                    vars_.append((0x40000000 + n, VARKIND["CONST"], 0, 0, mname, self.helpstring_attrs(mattrs),
                                  TypeRef("long"), value))
            elif d.kind == "struct":
                offset = 0
                for n, (mname, mtype, mattrs) in enumerate(d.members):
                    msize, malign = self.member_size_align(mtype, d)
                    offset = (offset + malign - 1) // malign * malign
                    vars_.append((0x40000000 + n, VARKIND["PERINSTANCE"], 0, offset, mname,
                                  self.helpstring_attrs(mattrs), mtype, None))
                    offset += msize
            u16(len(vars_))
            for memid, vk, vf, off, name, doc, tr, value in vars_:
                i32(memid)
                u8(vk)
                u16(vf)
                u32(off)
                string(name)
                string(doc)
                typedesc(tr, d.file, d.line)
                if vk == VARKIND["CONST"]:
                    u16(VT["I4"])
                    out.extend(struct.pack("<q", value))
        struct.pack_into("<I", out, 12, len(out))
        return bytes(out)

    def param_index(self, m, expr):
        if not expr:
            return 0xFFFF
        ref = expr.strip().lstrip("*").strip()
        for i, p in enumerate(m.params):
            if p.name == ref:
                return i
        return 0xFFFF

    def enum_base(self, d):
        # An enum travels as 4 bytes. A fixed underlying type makes every
        # 32-bit value that arrives (flags, values a newer peer knows) a
        # value of the enum, not only those of its enumerators' range.
        values = [v for _, v, _ in self.enum_values(d)] or [0]
        if min(values) >= -2**31 and max(values) < 2**31:
            return "int"
        if min(values) >= 0 and max(values) < 2**32:
            return "unsigned int"
        raise IdlError(d.file, d.line, f"the enumerators of '{d.name}' do not fit in 32 bits")

    def enum_values(self, d):
        values, nxt = [], 0
        known = {}
        for mname, value, mattrs in d.members:
            if value is not None:
                expr = value
                for k, v in known.items():
                    expr = re.sub(rf"\b{k}\b", str(v), expr)
                expr = re.sub(r"(\d)[uUlL]+\b", r"\1", expr)
                if not re.fullmatch(r"[\s0-9a-fA-FxX()+\-*|&<>~]+", expr):
                    raise IdlError(d.file, d.line, f"cannot evaluate enumerator value '{value}'")
                try:
                    nxt = int(eval(expr, {"__builtins__": {}}))
                except Exception:
                    raise IdlError(d.file, d.line, f"cannot evaluate enumerator value '{value}'")
            known[mname] = nxt
            values.append((mname, nxt, mattrs))
            nxt += 1
        return values

    def size_align(self, d):
        if d.kind == "struct":
            offset, align = 0, 1
            for _, mtype, _ in d.members:
                s, a = self.member_size_align(mtype, d)
                offset = (offset + a - 1) // a * a + s
                align = max(align, a)
            return (offset + align - 1) // align * align, align
        if d.kind == "enum":
            return 4, 4
        if d.kind in ("interface", "dispinterface", "coclass"):
            return 8, 8
        if d.kind == "alias":
            return self.member_size_align(d.alias, d)
        return 0, 1

    def member_size_align(self, tr, d, depth=0):
        count = 1
        for x in tr.dims:
            try:
                count *= int(x, 0)
            except ValueError:
                raise IdlError(d.file, d.line, f"array bound '{x}' must be a number")
        if tr.ptr or tr.safearray is not None:
            return 8 * count, 8
        if tr.unsigned:
            s = UNSIGNED[tr.name][2]
            return s * count, s
        if tr.name in BASE_TYPES:
            s = BASE_TYPES[tr.name][2]
            vt = BASE_TYPES[tr.name][1]
            return s * count, ALIGN_OF_VT.get(vt, max(1, min(s, 8)))
        if tr.name in ("GUID", "IID", "CLSID", "UUID"):
            return 16 * count, 4
        sub = self.decls.get(tr.name)
        if sub is None or depth > 32:
            raise IdlError(d.file, d.line, f"cannot lay out member type '{tr.name}'")
        if sub.kind == "alias":
            s, a = self.member_size_align(sub.alias, sub, depth + 1)
        else:
            s, a = self.size_align(sub)
        return s * count, a

    def derives_from_dispatch(self, name):
        while name is not None:
            if name == "IDispatch":
                return True
            if name in STD_INTERFACES:
                return False
            name = self.decls[name].base
        return False

    @staticmethod
    def version(d):
        v = d.attrs.get("version")
        if not v or v is True:
            return 0, 0
        m = re.fullmatch(r"\s*(\d+)\s*(?:\.\s*(\d+))?\s*", v.replace(" . ", "."))
        if not m:
            raise IdlError(d.file, d.attrs.get("_line", d.line), f"malformed version '{v}'")
        return int(m.group(1)), int(m.group(2) or 0)

    def helpstring(self, d):
        return self.helpstring_attrs(d.attrs)

    @staticmethod
    def helpstring_attrs(attrs):
        v = attrs.get("helpstring")
        if not v or v is True:
            return ""
        v = v.strip()
        if v.startswith('"') and v.endswith('"'):
            v = v[1:-1]
        return v


def main(argv):
    ap = argparse.ArgumentParser(description="Compiles an IDL file into a C++ header and a type library.")
    ap.add_argument("idl")
    ap.add_argument("--header", required=True)
    ap.add_argument("--tlb")
    ap.add_argument("-I", dest="include", action="append", default=[])
    args = ap.parse_args(argv)
    c = Compiler(args.include)
    try:
        c.parse(args.idl)
        c.check()
        header = c.header(os.path.basename(args.idl))
        tlb = None
        if args.tlb:
            if c.library is None:
                raise IdlError(args.idl, 1, "a type library was asked for but the file has no library block")
            tlb = c.tlb()
    except IdlError as e:
        print(str(e), file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.header)), exist_ok=True)
    with open(args.header, "w", encoding="utf-8") as f:
        f.write(header)
    if tlb is not None:
        with open(args.tlb, "wb") as f:
            f.write(tlb)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
