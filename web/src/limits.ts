// The limit of downloads at the same time, as the program keeps it (contract/limits.json, which the
// program's build reads too): its default and the range every chosen or stored value is kept within.

import { max_concurrent } from '../../contract/limits.json';

export const DEFAULT_CONCURRENT = max_concurrent.default;
export const MIN_CONCURRENT = max_concurrent.min;
export const MAX_CONCURRENT = max_concurrent.max;

/** The value kept within the range. */
export function clampConcurrent(n: number): number {
  return Math.min(MAX_CONCURRENT, Math.max(MIN_CONCURRENT, n));
}
