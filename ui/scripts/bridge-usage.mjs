// Prints, as JSON, every command the interface invokes and every event it listens to or sends,
// read by the TypeScript checker from the interface's own sources (tests left out). The core's
// contract test compares these names with what the core of the build answers and emits, so a
// call the running app would leave unanswered fails a test instead of a user's click.
//
// Names are read from the types, not the text: a constant (`WINDOW_FOCUS_EVENT`) counts as the
// literal it holds, and a name handed on as a parameter of the bridge's name type counts where
// the literal is written.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const sourceDir = path.join(root, 'src') + path.sep;

const config = ts.getParsedCommandLineOfConfigFile(path.join(root, 'tsconfig.json'), {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (d) => {
    throw new Error(ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  },
});
const program = ts.createProgram(config.fileNames, config.options);
const checker = program.getTypeChecker();

// The bridge itself hands names on; its stub answers them. Neither is a use.
const isInterfaceSource = (file) =>
  file.fileName.startsWith(sourceDir.split(path.sep).join('/')) &&
  !/\.test\.tsx?$/.test(file.fileName) &&
  !file.fileName.endsWith('/bridge/stub.ts') &&
  !file.fileName.endsWith('/bridge/core.ts');

// The whole name types: a value of one of them is a name handed on, not a use.
const namesFile = program.getSourceFile(path.join(root, 'src/bridge/commands.ts'));
const keysOf = (table) => {
  const decl = namesFile.statements.find((s) => ts.isTypeAliasDeclaration(s) && s.name.text === table);
  if (!decl) throw new Error(`src/bridge/commands.ts declares no ${table}`);
  return new Set(checker.getPropertiesOfType(checker.getTypeFromTypeNode(decl.type)).map((p) => p.getName()));
};
const wholeTypes = { EventName: keysOf('Events'), CommandName: keysOf('Commands') };
const isWhole = (names) =>
  Object.entries(wholeTypes).find(([, all]) => names.length === all.size && names.every((n) => all.has(n)))?.[0];

const commands = new Set();
const listened = new Set();
const sent = new Set();
const unresolved = [];

// The string literals a type stands for; null when it is wider (string, a whole name union).
function literals(type) {
  if (type.isStringLiteral()) return [type.value];
  if (type.isUnion() && type.types.every((t) => t.isStringLiteral())) {
    const names = type.types.map((t) => t.value);
    return isWhole(names) ? null : names;
  }
  return null;
}

function where(node) {
  const file = node.getSourceFile();
  const { line } = file.getLineAndCharacterOfPosition(node.getStart());
  return `${path.relative(root, file.fileName)}:${line + 1}`;
}

const isBridge = (type) => {
  const name = (type.getSymbol() ?? type.aliasSymbol)?.getName();
  return name === 'CoreBridge';
};

// `bridge.invoke(name)`, `bridge.listen(name)`, `bridge.subscribeWhileOpen(name)`, `bridge.emit(name)`.
function visitCall(call) {
  const callee = call.expression;
  if (!ts.isPropertyAccessExpression(callee) || call.arguments.length === 0) return;
  const method = callee.name.text;
  const into = { invoke: commands, listen: listened, subscribeWhileOpen: listened, emit: sent }[method];
  if (!into || !isBridge(checker.getTypeAtLocation(callee.expression))) return;
  const names = literals(checker.getTypeAtLocation(call.arguments[0]));
  if (names) names.forEach((n) => into.add(n));
  else forwarded.push({ node: call.arguments[0], into, at: where(call) });
}

const forwarded = [];
// Literals written where the bridge's name type is expected (an option handed on to a listener).
const namedValues = [];

function visit(node) {
  if (ts.isCallExpression(node)) visitCall(node);
  if (ts.isExpression(node) && !ts.isCallExpression(node.parent ?? node)) {
    const expected = checker.getContextualType(node);
    const alias =
      expected?.isUnion() && expected.types.every((t) => t.isStringLiteral())
        ? isWhole(expected.types.map((t) => t.value))
        : undefined;
    if (alias) {
      const names = literals(checker.getTypeAtLocation(node));
      if (names) namedValues.push({ alias, names });
    }
  }
  ts.forEachChild(node, visit);
}

for (const file of program.getSourceFiles()) {
  if (isInterfaceSource(file)) visit(file);
}

// A forwarded name is accounted for by the literals written for that name type elsewhere.
for (const f of forwarded) {
  const alias = f.into === commands ? 'CommandName' : 'EventName';
  const given = namedValues.filter((v) => v.alias === alias);
  if (given.length === 0) unresolved.push(f.at);
  for (const v of given) v.names.forEach((n) => f.into.add(n));
}

const sorted = (set) => [...set].sort();
process.stdout.write(
  JSON.stringify({ commands: sorted(commands), listened: sorted(listened), sent: sorted(sent), unresolved }, null, 1) +
    '\n',
);
