// The default branch of a switch over every member of a union: a member added
// to the union without a case of its own no longer compiles.

export function assertNever(value: never): never {
  throw new Error(`unhandled value: ${String(value)}`);
}
