"""The ONVIF service descriptions as a schema-checking client reads them: every operation of
the four WSDLs with its request element, the smallest request the schemas allow, and a
schema set that xmllint validates answers against, built in a folder of the test's own
from the WSDL folder (ONVIF_WSDL_DIR) without going online.

The schemas import a few W3C and OASIS documents by address that the WSDL folder does not
hold (the SOAP envelope, XOP, xmlmime, WS-Addressing, the xml: attributes); stand-ins that
declare just what the ONVIF schemas use take their place. The envelope's stand-in checks
the body's element strictly against its declaration, so validating a whole answer checks
the response element.

The ONVIF schemas let extension elements of their own namespace follow optional elements of
that namespace, which a validator that insists on one reading of every element (libxml2)
refuses to compile; in the copies such wildcards take elements of other namespaces only. No
answer of the daemon carries extension elements there.
"""

import os
import xml.dom.minidom
from pathlib import Path
from typing import Dict, List, Optional, Tuple

XS = "http://www.w3.org/2001/XMLSchema"
WSDL = "http://schemas.xmlsoap.org/wsdl/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"

# The service descriptions, with the prefix the daemon binds to their namespace.
SERVICES = [("tds", "wsdl/ver10/device/wsdl/devicemgmt.wsdl"),
            ("trt", "wsdl/ver10/media/wsdl/media.wsdl"),
            ("tr2", "wsdl/ver20/media/wsdl/media.wsdl"),
            ("tmd", "wsdl/ver10/deviceio.wsdl")]

STAND_INS = {
    "soap-envelope.xsd": """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:env="http://www.w3.org/2003/05/soap-envelope" targetNamespace="http://www.w3.org/2003/05/soap-envelope"
 elementFormDefault="qualified">
 <xs:complexType name="Envelope"><xs:sequence>
  <xs:element name="Header" minOccurs="0"><xs:complexType><xs:sequence>
   <xs:any namespace="##any" processContents="lax" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
   <xs:anyAttribute processContents="lax"/></xs:complexType></xs:element>
  <xs:element name="Body"><xs:complexType><xs:choice>
   <xs:element ref="env:Fault"/>
   <xs:any namespace="##other" processContents="strict" minOccurs="0" maxOccurs="unbounded"/>
   </xs:choice><xs:anyAttribute processContents="lax"/></xs:complexType></xs:element>
 </xs:sequence><xs:anyAttribute processContents="lax"/></xs:complexType>
 <xs:element name="Envelope" type="env:Envelope"/>
 <xs:complexType name="Fault"><xs:sequence>
  <xs:any namespace="##any" processContents="lax" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
 </xs:complexType>
 <xs:element name="Fault" type="env:Fault"/>
</xs:schema>
""",
    "xop.xsd": """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 targetNamespace="http://www.w3.org/2004/08/xop/include" elementFormDefault="qualified">
 <xs:element name="Include"><xs:complexType><xs:sequence>
  <xs:any namespace="##other" processContents="lax" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
  <xs:attribute name="href" type="xs:anyURI" use="required"/></xs:complexType></xs:element>
</xs:schema>
""",
    "xmlmime.xsd": """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 targetNamespace="http://www.w3.org/2005/05/xmlmime">
 <xs:attribute name="contentType" type="xs:string"/>
 <xs:attribute name="expectedContentTypes" type="xs:string"/>
</xs:schema>
""",
    "oasis/ws-addr.xsd": """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:wsa="http://www.w3.org/2005/08/addressing" targetNamespace="http://www.w3.org/2005/08/addressing"
 elementFormDefault="qualified">
 <xs:complexType name="EndpointReferenceType"><xs:sequence>
  <xs:element name="Address" type="xs:anyURI"/>
  <xs:any namespace="##any" processContents="lax" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
  <xs:anyAttribute namespace="##other" processContents="lax"/></xs:complexType>
 <xs:element name="EndpointReference" type="wsa:EndpointReferenceType"/>
</xs:schema>
""",
    "oasis/xml.xsd": """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
 targetNamespace="http://www.w3.org/XML/1998/namespace">
 <xs:attribute name="lang" type="xs:language"/>
</xs:schema>
""",
}

# Addresses in the ONVIF schemas that name documents the folder does not hold.
REMOTE = {"http://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
          "http://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
          "http://docs.oasis-open.org/wsn/b-2.xsd": "oasis/b-2.xsd",
          "http://www.w3.org/2004/08/xop/include": "xop.xsd"}


def build_schema_set(wsdl_dir: str, out: str) -> str:
    """Writes the schema set into `out`; returns the schema to validate answers with."""
    out_path = Path(out)
    for source in Path(wsdl_dir).rglob("*.xsd"):
        target = out_path / source.relative_to(wsdl_dir)
        target.parent.mkdir(parents=True, exist_ok=True)
        text = source.read_text(encoding="utf-8")
        for address, local in REMOTE.items():
            relative = os.path.relpath(out_path / local, target.parent)
            text = text.replace('schemaLocation="%s"' % address, 'schemaLocation="%s"' % relative)
        text = text.replace('namespace="##targetNamespace"', 'namespace="##other"')
        target.write_text(text, encoding="utf-8")
    for name, text in STAND_INS.items():
        (out_path / name).parent.mkdir(parents=True, exist_ok=True)
        (out_path / name).write_text(text, encoding="utf-8")
    imports = []
    for prefix, wsdl in SERVICES:
        document = xml.dom.minidom.parse(os.path.join(wsdl_dir, wsdl))
        root = document.documentElement
        for schema in root.getElementsByTagNameNS(XS, "schema"):
            # The inline schema leans on the definitions' namespace declarations.
            for name, value in root.attributes.items():
                if name.startswith("xmlns") and not schema.hasAttribute(name):
                    schema.setAttribute(name, value)
            for child in schema.getElementsByTagNameNS(XS, "import"):
                location = child.getAttribute("schemaLocation")
                if location:
                    resolved = os.path.normpath(os.path.join(os.path.dirname(wsdl), location))
                    child.setAttribute("schemaLocation", os.path.relpath(out_path / resolved, out_path))
            target = out_path / ("%s.xsd" % prefix)
            target.write_text(schema.toxml().replace('namespace="##targetNamespace"', 'namespace="##other"'),
                              encoding="utf-8")
            imports.append((schema.getAttribute("targetNamespace"), target.name))
    imports.append((SOAP12, "soap-envelope.xsd"))
    wrapper = out_path / "answers.xsd"
    wrapper.write_text('<xs:schema xmlns:xs="%s">%s</xs:schema>\n' % (XS, "".join(
        '<xs:import namespace="%s" schemaLocation="%s"/>' % item for item in imports)), encoding="utf-8")
    return str(wrapper)


class SchemaModel:
    """Global elements and types of every schema the services use, and the smallest instance
    of a request element the schemas allow."""

    def __init__(self, wsdl_dir: str):
        self.elements: Dict[Tuple[str, str], object] = {}
        self.types: Dict[Tuple[str, str], object] = {}
        self.prefixes: Dict[str, str] = {}
        self.operations: List[Tuple[str, str, Tuple[str, str]]] = []
        seen = set()
        pending = [os.path.join(wsdl_dir, wsdl) for _, wsdl in SERVICES]
        for prefix, wsdl in SERVICES:
            self._read_operations(prefix, os.path.join(wsdl_dir, wsdl))
        while pending:
            path = os.path.normpath(pending.pop())
            if path in seen or not os.path.exists(path):
                continue
            seen.add(path)
            document = xml.dom.minidom.parse(path)
            for schema in document.getElementsByTagNameNS(XS, "schema"):
                namespace = schema.getAttribute("targetNamespace")
                for child in self._children(schema):
                    if child.localName in ("element", "complexType", "simpleType"):
                        table = self.elements if child.localName == "element" else self.types
                        table[(namespace, child.getAttribute("name"))] = child
                    elif child.localName in ("import", "include") and child.getAttribute("schemaLocation"):
                        location = child.getAttribute("schemaLocation")
                        if "://" not in location:
                            pending.append(os.path.join(os.path.dirname(path), location))
                        elif location == "http://docs.oasis-open.org/wsn/b-2.xsd":
                            pending.append(os.path.join(wsdl_dir, "oasis", "b-2.xsd"))

    def _read_operations(self, prefix: str, path: str):
        document = xml.dom.minidom.parse(path)
        root = document.documentElement
        namespace = root.getAttribute("targetNamespace")
        self.prefixes[namespace] = prefix
        messages = {}
        for message in root.getElementsByTagNameNS(WSDL, "message"):
            part = message.getElementsByTagNameNS(WSDL, "part")[0]
            messages[message.getAttribute("name")] = self.qname(part, part.getAttribute("element"))
        for port_type in root.getElementsByTagNameNS(WSDL, "portType"):
            for operation in port_type.getElementsByTagNameNS(WSDL, "operation"):
                message = operation.getElementsByTagNameNS(WSDL, "input")[0].getAttribute("message")
                self.operations.append((prefix, operation.getAttribute("name"), messages[message.split(":")[-1]]))

    @staticmethod
    def _children(node):
        return [c for c in node.childNodes if c.nodeType == c.ELEMENT_NODE and c.namespaceURI == XS]

    @staticmethod
    def qname(node, text: str) -> Tuple[str, str]:
        prefix, _, local = text.rpartition(":")
        while node is not None and node.nodeType == node.ELEMENT_NODE:
            attribute = "xmlns:" + prefix if prefix else "xmlns"
            if node.hasAttribute(attribute):
                return node.getAttribute(attribute), local
            node = node.parentNode
        return "", local

    # -- instances ------------------------------------------------------------------------

    def instance(self, element: Tuple[str, str], token) -> str:
        """The smallest request element; `token(name)` gives a reference token's value."""
        return self._element(self.elements[element], element[0], token, depth=0, top=True)

    def _element(self, node, namespace: str, token, depth: int, top: bool = False) -> str:
        if node.hasAttribute("ref"):
            ref = self.qname(node, node.getAttribute("ref"))
            if ref not in self.elements:
                return ""
            return self._element(self.elements[ref], ref[0], token, depth)
        name = node.getAttribute("name")
        schema = node
        while schema.localName != "schema":
            schema = schema.parentNode
        qualified = top or schema.getAttribute("elementFormDefault") == "qualified"
        tag = "%s:%s" % (self.prefix(namespace), name) if qualified else name
        if depth > 12:
            return ""
        attributes, content = "", ""
        if node.hasAttribute("type"):
            attributes, content = self._type(self.qname(node, node.getAttribute("type")), namespace, token,
                                              depth, name)
        else:
            inline = [c for c in self._children(node) if c.localName in ("complexType", "simpleType")]
            if inline:
                attributes, content = self._type_node(inline[0], namespace, token, depth, name)
        return "<%s%s>%s</%s>" % (tag, attributes, content, tag)

    def prefix(self, namespace: str) -> str:
        known = {"http://www.onvif.org/ver10/schema": "tt"}
        known.update(self.prefixes)
        return known.get(namespace, "ns%d" % (abs(hash(namespace)) % 1000))

    def _type(self, type_name: Tuple[str, str], namespace: str, token, depth: int, name: str):
        if type_name[0] == XS:
            return "", self._simple_value(type_name[1], name, token)
        node = self.types.get(type_name)
        if node is None:
            return "", "x"
        if type_name[1] == "ReferenceToken" or type_name[1] == "Name" and "Token" in name:
            return "", token(name)
        return self._type_node(node, type_name[0], token, depth, name)

    def _type_node(self, node, namespace: str, token, depth: int, name: str):
        if node.localName == "simpleType":
            return "", self._simple(node, name, token)
        attributes, content = "", ""
        for child in self._children(node):
            if child.localName in ("sequence", "choice", "all"):
                content += self._particle(child, namespace, token, depth)
            elif child.localName == "attribute":
                attributes += self._attribute(child, token)
            elif child.localName in ("complexContent", "simpleContent"):
                for derivation in self._children(child):
                    if derivation.localName not in ("extension", "restriction"):
                        continue
                    base = self.qname(derivation, derivation.getAttribute("base"))
                    if child.localName == "simpleContent":
                        _, content = self._type(base, namespace, token, depth, name)
                    elif derivation.localName == "extension":
                        attributes, content = self._type(base, namespace, token, depth, name)
                    for part in self._children(derivation):
                        if part.localName in ("sequence", "choice", "all"):
                            content += self._particle(part, namespace, token, depth)
                        elif part.localName == "attribute":
                            attributes += self._attribute(part, token)
        return attributes, content

    def _particle(self, node, namespace: str, token, depth: int) -> str:
        if node.getAttribute("minOccurs") == "0":
            return ""
        parts = [c for c in self._children(node) if c.localName in ("element", "sequence", "choice")]
        if node.localName == "choice":
            parts = parts[:1]
        text = ""
        for part in parts:
            if part.getAttribute("minOccurs") == "0":
                continue
            if part.localName == "element":
                text += self._element(part, namespace, token, depth + 1)
            else:
                text += self._particle(part, namespace, token, depth)
        return text

    def _attribute(self, node, token) -> str:
        if node.getAttribute("use") != "required":
            return ""
        name = node.getAttribute("name")
        type_name = self.qname(node, node.getAttribute("type")) if node.hasAttribute("type") else (XS, "string")
        _, value = self._type(type_name, "", token, 0, name)
        return ' %s="%s"' % (name, value)

    def _simple(self, node, name: str, token) -> str:
        for child in self._children(node):
            if child.localName == "restriction":
                values = [c.getAttribute("value") for c in self._children(child) if c.localName == "enumeration"]
                if values:
                    return values[0]
                base = self.qname(child, child.getAttribute("base")) if child.hasAttribute("base") else (XS, "string")
                return self._type(base, "", token, 0, name)[1]
            if child.localName == "list":
                item = self.qname(child, child.getAttribute("itemType")) if child.hasAttribute("itemType") else (XS, "string")
                return self._type(item, "", token, 0, name)[1]
            if child.localName == "union":
                members = child.getAttribute("memberTypes").split()
                if members:
                    return self._type(self.qname(child, members[0]), "", token, 0, name)[1]
        return "x"

    @staticmethod
    def _simple_value(kind: str, name: str, token) -> str:
        values = {"boolean": "false", "duration": "PT1S", "dateTime": "2024-01-01T00:00:00Z",
                  "anyURI": "http://127.0.0.1/", "base64Binary": "AAAA", "hexBinary": "00",
                  "QName": "tt:Stream", "float": "1", "double": "1", "decimal": "1"}
        if kind in values:
            return values[kind]
        if "int" in kind.lower() or kind in ("long", "short", "byte", "unsignedByte", "unsignedShort",
                                              "unsignedLong"):
            return "1"
        if "Token" in name:
            return token(name)
        return "x"

