// The limit of downloads at the same time, as the program keeps it (libs/zuv-store's settings.hpp): its
// default and the range every chosen or stored value is kept within.

export const DEFAULT_CONCURRENT = 3;
export const MIN_CONCURRENT = 1;
export const MAX_CONCURRENT = 10;

/** The value kept within the range. */
export function clampConcurrent(n: number): number {
  return Math.min(MAX_CONCURRENT, Math.max(MIN_CONCURRENT, n));
}
