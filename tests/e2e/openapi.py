"""The service's OpenAPI description (src/app/openapi/openapi.json) as a test
oracle: `check_answer` fails unless an answer of the real server is one the
document describes for its route (status, required headers, media type, and a
JSON body valid against the schema), so that the code and the document cannot
drift apart. Schemas are checked with jsonschema's Draft 2020-12 validator,
the dialect of OpenAPI 3.1."""
import functools
import json
import os
import re
import sys
import urllib.parse

try:
    import jsonschema
except ImportError:
    # The interpreter the build found may be another than Debian's, for which
    # scripts/test installs python3-jsonschema.
    sys.path.append("/usr/lib/python3/dist-packages")
    import jsonschema

DOCUMENT_PATH = os.path.join(os.path.dirname(__file__), "../../src/app/openapi/openapi.json")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


@functools.cache
def document():
    with open(DOCUMENT_PATH, encoding="utf-8") as f:
        loaded = json.load(f)
    for name, schema in loaded["components"]["schemas"].items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            raise AssertionError(f"components/schemas/{name} is no JSON schema: {e.message}") from None
    return loaded


def _pointer(*parts):
    return "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in parts)


def _at(pointer):
    """The value at a JSON pointer of the document."""
    node = document()
    for part in pointer.split("/")[1:]:
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def _follow(pointer):
    """The object at `pointer` and where it really is, through a "$ref" of components."""
    node = _at(pointer)
    while "$ref" in node:
        pointer = node["$ref"][1:]
        node = _at(pointer)
    return node, pointer


def _operation(method, path):
    """The pointer of the operation that takes `method path`: literal routes
    before templated ones, as the router tries them."""
    routes = []
    for route, item in document()["paths"].items():
        if method.lower() not in item:
            continue
        pattern = re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(route))
        routes.append((route.count("{"), route, pattern))
    for _, route, pattern in sorted(routes):
        if re.fullmatch(pattern, path):
            return _pointer("paths", route, method.lower())
    raise AssertionError(f"the document has no operation for {method} {path}")


def schema_errors(schema_pointer, value):
    """The messages of `value` failing the schema at `schema_pointer`; its
    references resolve in the document, which is the validator's root."""
    root = dict(document(), **{"$ref": "#" + urllib.parse.quote(schema_pointer, safe="/~")})
    validator = jsonschema.Draft202012Validator(root)
    return [f"{'/'.join(map(str, e.absolute_path)) or '(the value)'}: {e.message}"
            for e in validator.iter_errors(value)]


def check_schema(name, value):
    """Fails unless `value` is valid against components/schemas/`name`."""
    errors = schema_errors(_pointer("components", "schemas", name), value)
    if errors:
        raise AssertionError(f"not a {name} as the OpenAPI document says: {value!r}\n" + "\n".join(errors))


def _header_value(text, schema):
    return int(text) if schema.get("type") == "integer" and re.fullmatch(r"-?\d+", text) else text


def check_answer(method, target, status, headers, body):
    """Fails unless the answer (headers as a mapping or pairs, the body as
    bytes) is one the document gives `method target` with `status`."""
    headers = {name.lower(): value for name, value in dict(headers).items()}
    path = urllib.parse.urlsplit(target).path
    where = f"{method} {target} answered {status}"
    operation = _operation(method, path)
    responses = _at(operation)["responses"]
    code = next((c for c in (str(status), f"{status // 100}XX", "default") if c in responses), None)
    if code is None:
        raise AssertionError(f"{where}: the document gives it no {status} (only {', '.join(responses)})")
    response, response_pointer = _follow(operation + _pointer("responses", code))
    problems = []
    for name, header in response.get("headers", {}).items():
        header, header_pointer = _follow(response_pointer + _pointer("headers", name))
        value = headers.get(name.lower())
        if value is None:
            if header.get("required"):
                problems.append(f"no {name} header")
            continue
        for error in schema_errors(header_pointer + "/schema", _header_value(value, header["schema"])):
            problems.append(f"header {name}: {error}")
    content = response.get("content", {})
    types = {media.split(";")[0].strip().lower(): media for media in content}
    is_json = lambda media: media == "application/json" or media.endswith("+json")  # noqa: E731
    if not body:
        # An empty body's Content-Type means nothing; it may stand where text may.
        if types and all(is_json(media) for media in types):
            problems.append("an empty body where the document gives " + ", ".join(types))
    else:
        media = headers.get("content-type", "").split(";")[0].strip().lower()
        if media not in types:
            problems.append(f"a body of type {media or 'none'} where the document gives "
                            + (", ".join(types) or "none"))
        elif is_json(media):
            try:
                value = json.loads(body)
            except ValueError as e:
                problems.append(f"a body that is not JSON ({e}): {body[:200]!r}")
            else:
                schema_pointer = response_pointer + _pointer("content", types[media], "schema")
                problems.extend(schema_errors(schema_pointer, value))
    if problems:
        raise AssertionError(f"{where}, which the OpenAPI document does not describe:\n  "
                             + "\n  ".join(problems) + f"\nbody: {body[:500]!r}")
