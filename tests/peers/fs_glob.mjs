// The pinned check runner imports fs.globSync, which node 20 lacks; it only
// needs it for commands the tests never run. Loaded with --import on such a
// node, this gives the runner's own imports of "fs" a globSync that fails.
import { register } from "node:module";

const hooks = `
const shim = "export * from 'node:fs'; import fs from 'node:fs'; export default fs;" +
  "export function globSync() { throw new Error('fs.globSync needs node 22'); }";
export async function resolve(specifier, context, next) {
  if ((specifier === "fs" || specifier === "node:fs") && context.parentURL?.includes("/@modelcontextprotocol/conformance/")) {
    return { url: "data:text/javascript," + encodeURIComponent(shim), shortCircuit: true };
  }
  return next(specifier, context);
}`;
register("data:text/javascript," + encodeURIComponent(hooks));
