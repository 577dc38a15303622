export const OUTPUT_DIR: string;
export function builtProgram(relative: string): string;
export function programsBuilt(programs: string[], what: string): boolean;
