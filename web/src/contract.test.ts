// @vitest-environment node
// The page ⇄ shell contract in contract/bridge.json, against the page's side: the commands and their
// arguments in `Commands`, the events in `Events` (both read from types.ts by the TypeScript compiler), and
// the crash reload's query. The shell's tests read the same file against its command table.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { CRASH_RELOAD_SEARCH } from './page';

const contractFile = fileURLToPath(new URL('../../contract/bridge.json', import.meta.url));
const contract = JSON.parse(readFileSync(contractFile, 'utf8')) as {
  page_commands: Record<string, Record<string, string>>;
  plugin_commands: Record<string, Record<string, string>>;
  events: string[];
  crash_reload_query: string;
};

/** The members of an interface of types.ts, with whether each is optional, as the compiler sees them. */
function interfaceOf(name: string): { checker: ts.TypeChecker; type: ts.Type } {
  const file = fileURLToPath(new URL('./types.ts', import.meta.url));
  const program = ts.createProgram([file], { strict: true, noEmit: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file)!;
  const found = source.statements.find(
    (s): s is ts.InterfaceDeclaration => ts.isInterfaceDeclaration(s) && s.name.text === name,
  );
  if (!found) throw new Error(`types.ts has no interface ${name}`);
  return { checker, type: checker.getTypeAtLocation(found) };
}

describe('the contract with the shell', () => {
  it('names every command with its arguments as Commands does, and the page sends every required one', () => {
    const { checker, type } = interfaceOf('Commands');
    const keys: Record<string, string[]> = {};
    const leftOut: string[] = [];
    for (const command of checker.getPropertiesOfType(type)) {
      const argsMember = checker.getTypeOfSymbol(command).getProperty('args')!;
      const args = checker.getPropertiesOfType(checker.getTypeOfSymbol(argsMember));
      keys[command.name] = args.map((arg) => arg.name).sort();
      for (const arg of args) if (arg.flags & ts.SymbolFlags.Optional) leftOut.push(`${command.name} ${arg.name}`);
    }
    const expected: Record<string, string[]> = {};
    const mayLeaveOut: string[] = [];
    for (const [name, args] of Object.entries({ ...contract.page_commands, ...contract.plugin_commands })) {
      expected[name] = Object.keys(args).sort();
      for (const [key, kind] of Object.entries(args)) if (kind.endsWith('?')) mayLeaveOut.push(`${name} ${key}`);
    }
    expect(keys).toEqual(expected);
    // The page may always send an argument the shell can go without, never leave out one it needs.
    expect(leftOut.filter((arg) => !mayLeaveOut.includes(arg))).toEqual([]);
  });

  it('listens to the events of the contract, and reads its crash reload query', () => {
    const { checker, type } = interfaceOf('Events');
    expect(checker.getPropertiesOfType(type).map((event) => event.name)).toEqual(contract.events);
    expect(CRASH_RELOAD_SEARCH).toBe(contract.crash_reload_query);
  });
});
