#!/usr/bin/env node
// Checks one Kubernetes object against the OpenAPI schema of its kind, from the npm package
// kubernetes-models (types, required fields, formats; unknown fields are not refused).
//
// Usage: node validate_kind.js [file]   (the object as JSON; standard input without a file)
// The object's apiVersion and kind pick the schema. Exit status: 0 valid; 1 invalid, each
// error on a line of standard error; 2 unreadable input or a kind without a schema.
// Needs `npm ci --prefix internal/testing/kube/schema` once (SchemaErrors in test_client.h
// does it when the packages are missing).
'use strict';
const fs = require('fs');

function fail(code, message) {
  process.stderr.write(message + '\n');
  process.exit(code);
}

let object;
try {
  object = JSON.parse(fs.readFileSync(process.argv[2] || 0, 'utf8'));
} catch (e) {
  fail(2, 'the input is not JSON: ' + e.message);
}
const apiVersion = String(object.apiVersion || '');
const kind = String(object.kind || '');
if (!/^([a-z0-9.-]+\/)?v[0-9a-z]+$/.test(apiVersion) || !/^[A-Z][A-Za-z0-9]*$/.test(kind)) {
  fail(2, `no schema for apiVersion "${apiVersion}" and kind "${kind}"`);
}
let Model;
try {
  Model = require(`kubernetes-models/${apiVersion}`)[kind];
} catch (e) {
  Model = undefined;
}
if (typeof Model !== 'function') fail(2, `no schema for ${apiVersion} ${kind}`);
try {
  new Model(object).validate();
} catch (e) {
  fail(1, e.message);
}
