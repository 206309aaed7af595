import { accessSync, constants, statSync } from 'node:fs';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const HELPER_NAME = 'tolve-helper';

/** Where the Debian package puts the helper (a link to /usr/lib/tolve/tolve-helper). */
export const INSTALLED_HELPER = '/usr/bin/tolve-helper';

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

// Nothing inside an Electron asar archive can be run; files unpacked from it
// (asarUnpack) sit at the same place under "app.asar.unpacked".
function outsideAsar(dir: string): string {
  return dir.replace(/\.asar(?=[\\/]|$)/, '.asar.unpacked');
}

/** Electron's resources directory when running inside an Electron app. */
function electronResources(): string | undefined {
  const path = (process as { resourcesPath?: unknown }).resourcesPath;
  return typeof path === 'string' && path ? path : undefined;
}

/**
 * Where the helper is looked for, in order: $TOLVE_HELPER; each of `besideDirs`;
 * an Electron app's resources directory; beside the package (its own directory,
 * then the build directory of the source tree it sits in); every directory on PATH;
 * /usr/bin, where the Debian package installs it. Directories inside an asar
 * archive are looked at in their unpacked copy.
 */
export function helperCandidates(
  besideDirs: readonly string[] = [],
  env: NodeJS.ProcessEnv = process.env,
  resourcesPath: string | undefined = electronResources(),
): string[] {
  const out: string[] = [];
  if (env['TOLVE_HELPER']) out.push(resolve(env['TOLVE_HELPER']));
  for (const dir of besideDirs) out.push(join(outsideAsar(dir), HELPER_NAME));
  if (resourcesPath) out.push(join(resourcesPath, HELPER_NAME));
  const root = outsideAsar(packageRoot);
  out.push(join(root, HELPER_NAME), join(root, '..', '..', 'build', HELPER_NAME));
  for (const dir of (env['PATH'] ?? '').split(delimiter)) {
    // An empty PATH entry means the current directory, which is never searched here.
    if (dir) out.push(join(resolve(dir), HELPER_NAME));
  }
  out.push(INSTALLED_HELPER);
  return [...new Set(out)];
}

/** The first executable helper among helperCandidates(), or undefined. */
export function findHelper(besideDirs: readonly string[] = [], env: NodeJS.ProcessEnv = process.env): string | undefined {
  const explicit = env['TOLVE_HELPER'];
  // A helper named on purpose that is not there is an error, not a reason to run another.
  if (explicit) return isExecutableFile(resolve(explicit)) ? resolve(explicit) : undefined;
  return helperCandidates(besideDirs, env).find(isExecutableFile);
}
