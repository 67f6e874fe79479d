// @vitest-environment node
// The page ⇄ shell contract against the page's code: the commands and their arguments in `Commands` and
// the events in `Events` against contract/bridge.json; the words of `Kind`, `Status`, `Phase`, `Quality` and
// `AudioFormat` and the keys of `Item` against contract/records.json (the types read from types.ts by the
// TypeScript compiler). The shell's tests check its code against the same files.
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import contract from '../../contract/bridge.json';
import records from '../../contract/records.json';

const typesFile = fileURLToPath(new URL('./types.ts', import.meta.url));
const program = ts.createProgram([typesFile], { strict: true, noEmit: true, resolveJsonModule: true });
const checker = program.getTypeChecker();
const types = program.getSourceFile(typesFile)!;

/** The type that types.ts declares by this name, as the compiler sees it. */
function declared(name: string): ts.Type {
  const found = types.statements.find(
    (s): s is ts.InterfaceDeclaration | ts.TypeAliasDeclaration =>
      (ts.isInterfaceDeclaration(s) || ts.isTypeAliasDeclaration(s)) && s.name.text === name,
  );
  if (!found) throw new Error(`types.ts declares no ${name}`);
  return checker.getTypeAtLocation(found);
}

const members = (name: string): string[] => checker.getPropertiesOfType(declared(name)).map((member) => member.name);

/** The words of a union of string literals, sorted. */
function words(name: string): string[] {
  const type = declared(name);
  const parts = type.isUnion() ? type.types : [type];
  return parts.map((part) => (part.isStringLiteral() ? part.value : checker.typeToString(part))).sort();
}

describe('the contract with the shell', () => {
  it('names every command with its arguments as Commands does, and the page sends every required one', () => {
    const keys: Record<string, string[]> = {};
    const leftOut: string[] = [];
    for (const command of checker.getPropertiesOfType(declared('Commands'))) {
      const argsMember = checker.getTypeOfSymbol(command).getProperty('args')!;
      const args = checker.getPropertiesOfType(checker.getTypeOfSymbol(argsMember));
      keys[command.name] = args.map((arg) => arg.name).sort();
      for (const arg of args) if (arg.flags & ts.SymbolFlags.Optional) leftOut.push(`${command.name} ${arg.name}`);
    }
    const expected: Record<string, string[]> = {};
    const mayLeaveOut: string[] = [];
    const commands: Record<string, Record<string, string>> = { ...contract.page_commands, ...contract.plugin_commands };
    for (const [name, args] of Object.entries(commands)) {
      expected[name] = Object.keys(args).sort();
      for (const [key, kind] of Object.entries(args)) if (kind.endsWith('?')) mayLeaveOut.push(`${name} ${key}`);
    }
    expect(keys).toEqual(expected);
    // The page may always send an argument the shell can go without, never leave out one it needs.
    expect(leftOut.filter((arg) => !mayLeaveOut.includes(arg))).toEqual([]);
  });

  it('listens to the events of the contract', () => {
    expect(members('Events')).toEqual(contract.events);
  });

  it.each([
    ['Kind', records.kinds],
    ['Status', records.statuses],
    ['Phase', records.phases],
    ['Quality', records.qualities],
    ['AudioFormat', records.audio_formats],
  ])('knows the words of %s that the shell writes', (name, contractWords) => {
    expect(words(name)).toEqual([...contractWords].sort());
  });

  it('reads the keys of an item that the shell writes', () => {
    expect(members('Item')).toEqual(records.item_keys);
  });
});
