#!/usr/bin/env python3
"""Keeps docs/host-protocol.openrpc.json true.

Checks the description itself (its JSON Schemas, its version against the
project's, its methods against those the service dispatches, its text keys
against the service's texts), then every line that the plug-in wrote in the
end-to-end tests, as the tests' fixture recorded them in a folder (one file
per run of the plug-in; see src/main/e2e_fixture.cc):

  # Suite.Test            the test that ran the plug-in
  > {"method":..,"id":..} a request the test wrote
  < LINE                  a line the plug-in wrote, without its LF
  ! REST                  output that ended without an LF

and one file per test process listing the tests that started ("tests-*").
When every test of the end-to-end binary ran, it also checks that each
method of the description answered at least one request with a result, and
that each notification was sent. Run by CTest after the end-to-end tests.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys

import jsonschema

SCHEMA_DIALECT = "https://json-schema.org/draft/2020-12/schema"


class Checker:
    def __init__(self, description):
        self.doc = description
        self.faults = []
        self.methods = {m["name"]: m for m in description["methods"]}
        self.notifications = {n["name"]: n for n in description.get("x-notifications", [])}
        self.validators = {}

    def fault(self, text):
        self.faults.append(text)

    def validator(self, key, schema):
        """A validator of schema with the description's components as its
        root, so that "#/components/..." references resolve."""
        if key not in self.validators:
            root = {"$schema": SCHEMA_DIALECT, "allOf": [schema], "components": self.doc["components"]}
            self.validators[key] = jsonschema.Draft202012Validator(root)
        return self.validators[key]

    @staticmethod
    def params_schema(method):
        """The schema of a by-name "params" object made of the descriptors."""
        return {
            "type": "object",
            "properties": {p["name"]: p["schema"] for p in method["params"]},
            "required": [p["name"] for p in method["params"] if p.get("required")],
            "additionalProperties": False,
        }

    def errors_of(self, method):
        codes = set()
        for e in method.get("errors", []):
            if "$ref" in e:
                e = self.resolve(e["$ref"])
            codes.add(e["code"])
        return codes

    def resolve(self, ref):
        node = self.doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part]
        return node

    # The description itself.

    def check_description(self, version, service_source, texts_source):
        if not str(self.doc.get("openrpc", "")).startswith("1."):
            self.fault("description: \"openrpc\" is not an OpenRPC 1.x version")
        if self.doc["info"]["version"] != version:
            self.fault("description: info.version is %r, the project's version is %r"
                       % (self.doc["info"]["version"], version))
        schemas = [("components.schemas." + k, s) for k, s in self.doc["components"]["schemas"].items()]
        for kind, table in (("methods", self.methods), ("x-notifications", self.notifications)):
            for name, m in table.items():
                for p in m["params"]:
                    schemas.append(("%s %s param %s" % (kind, name, p["name"]), p["schema"]))
                if "result" in m:
                    schemas.append(("%s %s result" % (kind, name), m["result"]["schema"]))
                for e in m.get("errors", []):
                    if "$ref" in e:
                        try:
                            self.resolve(e["$ref"])
                        except (KeyError, TypeError):
                            self.fault("description: %s %s: error %s does not resolve" % (kind, name, e["$ref"]))
        for where, schema in schemas:
            try:
                jsonschema.Draft202012Validator.check_schema(schema)
                for ref in re.findall(r'"\$ref": "([^"]*)"', json.dumps(schema)):
                    self.resolve(ref)
            except jsonschema.SchemaError as e:
                self.fault("description: %s: not a JSON Schema: %s" % (where, e.message))
            except (KeyError, TypeError):
                self.fault("description: %s: a reference does not resolve" % where)

        dispatched = set(re.findall(r'method == "([^"]+)"', service_source))
        for name in sorted(dispatched - set(self.methods)):
            self.fault("description: the service answers %r, which the description lacks" % name)
        for name in sorted(set(self.methods) - dispatched):
            self.fault("description: %r is described but the service does not answer it" % name)

        keys = set(re.findall(r'\{"([a-z][a-zA-Z.]*)",\s*"', texts_source))
        described = set(self.doc.get("x-texts", {}).get("keys", {}))
        for key in sorted(keys - described):
            self.fault("description: the text key %r is missing from x-texts" % key)

    # The recorded lines.

    def check_run(self, path):
        """Checks one run of the plug-in; gives the methods answered with a
        result and the notifications seen."""
        answered, notified = set(), set()
        test = "?"
        pending = {}  # id (as compact JSON) -> methods of requests not yet answered
        with open(path, "rb") as f:
            entries = f.read().split(b"\n")
        if entries and entries[-1] == b"":
            entries.pop()
        for n, raw in enumerate(entries, 1):
            tag, body = raw[:1], raw[2:]
            where = "%s line %d (test %s)" % (os.path.basename(path), n, test)
            if tag == b"#":
                test = body.decode("utf-8", "replace")
            elif tag == b">":
                request = json.loads(body)
                pending.setdefault(json.dumps(request["id"]), []).append(request["method"])
            elif tag == b"!":
                self.fault("%s: output ended without an LF: %s" % (where, shorten(body)))
            elif tag == b"<":
                self.check_line(where, body, pending, answered, notified)
            else:
                self.fault("%s: unknown record %r" % (where, shorten(raw)))
        return answered, notified

    def check_line(self, where, raw, pending, answered, notified):
        def bad(text):
            self.fault("%s: %s\n    line: %s" % (where, text, shorten(raw)))

        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            return bad("not UTF-8: %s" % e)
        if line == "":
            return bad("an empty line")
        if line.endswith("\r"):
            return bad("a CR before the LF")
        for c, name in (("<", "<"), (">", ">"), ("&", "&"), ("\u2028", "U+2028"), ("\u2029", "U+2029")):
            if c in line:
                return bad("%s written as itself, not as a \\u escape" % name)
        try:
            message = json.loads(line)
        except ValueError as e:
            return bad("not one JSON text: %s" % e)
        err = first_error(self.validator("PluginMessage", {"$ref": "#/components/schemas/PluginMessage"}), message)
        if err:
            return bad("not an answer, error answer or notification: %s" % err)

        if "method" in message:
            notification = self.notifications.get(message["method"])
            notified.add(message["method"])
            err = first_error(self.validator("notification " + message["method"],
                                             self.params_schema(notification)), message["params"])
            if err:
                bad("params of %r: %s" % (message["method"], err))
            return

        candidates = pending.get(json.dumps(message["id"]), [])
        if not candidates:
            return  # a request written by other means; the shape check above is all
        outcomes = []
        for i, name in enumerate(candidates):
            outcome = self.check_answer(name, message)
            if outcome is None:
                del candidates[i]
                if "result" in message:
                    answered.add(name)
                return
            outcomes.append(outcome)
        bad("; ".join(outcomes))

    def check_answer(self, name, message):
        """None when message is a valid answer to method name, else why not."""
        method = self.methods.get(name)
        if method is None:
            want = {"code": -32601, "message": "unknown method " + name}
            if message.get("error") != want:
                return "the answer to the unknown method %r is not %s" % (name, json.dumps(want))
            return None
        if "error" in message:
            code = message["error"]["code"]
            if code not in self.errors_of(method):
                return "%r answered with error code %d, which its description does not list" % (name, code)
            return None
        err = first_error(self.validator("result " + name, method["result"]["schema"]), message["result"])
        if err:
            return "result of %r: %s" % (name, err)
        return None


def first_error(validator, instance):
    best = jsonschema.exceptions.best_match(validator.iter_errors(instance))
    if best is None:
        return None
    at = "/".join(str(p) for p in best.absolute_path)
    return "%s%s" % (best.message, " (at %s)" % at if at else "")


def shorten(raw, limit=300):
    text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def listed_tests(binary):
    """The tests of a gtest binary, as Suite.Name, without disabled ones."""
    out = subprocess.run([binary, "--gtest_list_tests"], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    tests, suite = set(), ""
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            name = line.split("#")[0].strip()
            if not suite.startswith("DISABLED_") and not name.startswith("DISABLED_"):
                tests.add(suite + name)
    return tests


def main():
    parser = argparse.ArgumentParser(description="Checks the host protocol description and the recorded lines.")
    parser.add_argument("--description", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--service", required=True, help="src/service/service.cc")
    parser.add_argument("--texts", required=True, help="src/service/texts.cc")
    parser.add_argument("--lines", required=True, help="the folder of recorded lines")
    parser.add_argument("--e2e-binary", required=True)
    args = parser.parse_args()

    with open(args.description, encoding="utf-8") as f:
        checker = Checker(json.load(f))
    with open(args.service, encoding="utf-8") as f, open(args.texts, encoding="utf-8") as g:
        checker.check_description(args.version, f.read(), g.read())

    runs = sorted(glob.glob(os.path.join(args.lines, "lines-*")))
    answered, notified, lines = set(), set(), 0
    for run in runs:
        a, n = checker.check_run(run)
        answered |= a
        notified |= n
        with open(run, "rb") as f:
            lines += sum(1 for entry in f if entry.startswith(b"<"))
    if not runs:
        checker.fault("no recorded runs in %s: run the end-to-end tests first" % args.lines)

    started = set()
    for path in glob.glob(os.path.join(args.lines, "tests-*")):
        with open(path, encoding="utf-8") as f:
            started |= {line.strip() for line in f if line.strip()}
    tests = listed_tests(args.e2e_binary)
    if runs and tests <= started:
        for name in sorted(set(checker.methods) - answered):
            checker.fault("coverage: no end-to-end test got a result from %r" % name)
        for name in sorted(set(checker.notifications) - notified):
            checker.fault("coverage: no end-to-end test saw the notification %r" % name)
        coverage = "coverage checked"
    else:
        coverage = "coverage not checked: %d of %d end-to-end tests ran" % (len(tests & started), len(tests))

    for fault in checker.faults:
        print("FAIL " + fault)
    print("%d lines of %d plug-in runs checked against %s; %s; %d faults"
          % (lines, len(runs), os.path.basename(args.description), coverage, len(checker.faults)))
    return 1 if checker.faults else 0


if __name__ == "__main__":
    sys.exit(main())
