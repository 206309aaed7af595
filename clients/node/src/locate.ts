import { accessSync, constants, statSync } from 'node:fs';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const HELPER_NAME = 'tolve-helper';

/** The package's own directory (the one holding package.json). */
export const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

function isExecutableFile(path: string): boolean {
  try {
    if (!statSync(path).isFile()) return false;
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/**
 * Where the helper is looked for, in order: $TOLVE_HELPER; each of `besideDirs`;
 * beside the package (its own directory, then the build directory of the source
 * tree it sits in); every directory on PATH.
 */
export function helperCandidates(besideDirs: readonly string[] = [], env: NodeJS.ProcessEnv = process.env): string[] {
  const out: string[] = [];
  if (env['TOLVE_HELPER']) out.push(resolve(env['TOLVE_HELPER']));
  for (const dir of besideDirs) out.push(join(dir, HELPER_NAME));
  out.push(join(packageRoot, HELPER_NAME), join(packageRoot, '..', '..', 'build', HELPER_NAME));
  for (const dir of (env['PATH'] ?? '').split(delimiter)) {
    // An empty PATH entry means the current directory, which is never searched here.
    if (dir) out.push(join(resolve(dir), HELPER_NAME));
  }
  return out;
}

/** The first executable helper among helperCandidates(), or undefined. */
export function findHelper(besideDirs: readonly string[] = [], env: NodeJS.ProcessEnv = process.env): string | undefined {
  const explicit = env['TOLVE_HELPER'];
  // A helper named on purpose that is not there is an error, not a reason to run another.
  if (explicit) return isExecutableFile(resolve(explicit)) ? resolve(explicit) : undefined;
  return helperCandidates(besideDirs, env).find(isExecutableFile);
}
