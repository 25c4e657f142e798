// The service's OpenAPI description, src/app/openapi/openapi.json, is a valid
// OpenAPI 3.1 document (checked against the OpenAPI schemas by
// @seriousme/openapi-schema-validator) and every reference in it leads
// somewhere. The e2e tests check the server's answers against it.
//
// Run: node tests/browser/openapi.test.mjs
// Exits 77 (skipped) when the npm packages (npm ci in tests/browser) are missing.
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DOCUMENT = path.resolve(HERE, "..", "..", "src", "app", "openapi", "openapi.json");

if (!fs.existsSync(path.join(HERE, "node_modules", "@seriousme", "openapi-schema-validator"))) {
  console.log("SKIP: @seriousme/openapi-schema-validator is not installed (npm ci in tests/browser)");
  process.exit(77);
}
const { Validator } = await import("@seriousme/openapi-schema-validator");

const text = fs.readFileSync(DOCUMENT, "utf8");
const document = JSON.parse(text);

// Every "$ref" of `node` with the JSON pointer it sits at.
function* references(node, at = "#") {
  if (Array.isArray(node)) {
    for (const [i, item] of node.entries()) yield* references(item, `${at}/${i}`);
  } else if (node && typeof node === "object") {
    for (const [key, value] of Object.entries(node)) {
      if (key === "$ref" && typeof value === "string") yield { at, ref: value };
      else yield* references(value, `${at}/${key.replaceAll("~", "~0").replaceAll("/", "~1")}`);
    }
  }
}

// RFC 6901: the value `pointer` names in `root`, or undefined.
function resolve(root, pointer) {
  let node = root;
  for (const part of pointer.split("/").slice(1)) {
    const key = decodeURIComponent(part).replaceAll("~1", "/").replaceAll("~0", "~");
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, key)) return undefined;
    node = node[key];
  }
  return node;
}

test("the document is valid OpenAPI 3.1", async () => {
  const validator = new Validator();
  const result = await validator.validate(structuredClone(document));
  assert.deepEqual(result.errors, undefined, JSON.stringify(result.errors, null, 2));
  assert.equal(result.valid, true);
  assert.equal(validator.version, "3.1");
});

test("every reference is local and resolves", () => {
  const found = [...references(document)];
  assert.ok(found.length > 0);
  for (const { at, ref } of found) {
    assert.ok(ref.startsWith("#/"), `${at}: ${ref} is not a reference into the document`);
    assert.notEqual(resolve(document, ref.slice(1)), undefined, `${at}: ${ref} leads nowhere`);
  }
});

test("operation ids are unique and every operation answers at least one success", () => {
  const methods = new Set(["get", "put", "post", "delete", "options", "head", "patch", "trace"]);
  const ids = new Set();
  for (const [route, item] of Object.entries(document.paths)) {
    for (const [method, operation] of Object.entries(item).filter(([m]) => methods.has(m))) {
      const where = `${method.toUpperCase()} ${route}`;
      assert.ok(operation.operationId, `${where} has no operationId`);
      assert.ok(!ids.has(operation.operationId), `${where}: operationId ${operation.operationId} twice`);
      ids.add(operation.operationId);
      assert.ok(
        Object.keys(operation.responses).some((status) => /^2\d\d$/.test(status)),
        `${where} answers no 2xx`,
      );
    }
  }
});

test("the file is pretty-printed with two spaces", () => {
  assert.equal(text, JSON.stringify(document, null, 2) + "\n");
});
