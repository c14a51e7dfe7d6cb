import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { RULE_ID, scanRepository } from "../src/index.js";

const fixture = (name: string) => fileURLToPath(new URL(`../fixtures/${name}`, import.meta.url));

test("a repository with a README yields no finding", () => {
  assert.deepEqual(scanRepository(fixture("clean")), []);
});

test("a repository without a README yields one finding", () => {
  const findings = scanRepository(fixture("vulnerable"));
  assert.equal(findings.length, 1);
  assert.equal(findings[0].rule, RULE_ID);
});
