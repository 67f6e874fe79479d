import { expect, test } from 'vitest';
import header from '../../libs/zuv-store/include/zuv/store/settings.hpp?raw';
import { clampConcurrent, DEFAULT_CONCURRENT, MAX_CONCURRENT, MIN_CONCURRENT } from './limits';

// The program's own definition of the constant `name` in settings.hpp.
function programs(name: string): number {
  const found = new RegExp(`\\b${name} = (\\d+);`).exec(header);
  if (!found) throw new Error(`${name} is not defined in settings.hpp`);
  return Number(found[1]);
}

test('the page keeps the limit of downloads as the program does', () => {
  expect({ DEFAULT_CONCURRENT, MIN_CONCURRENT, MAX_CONCURRENT }).toEqual({
    DEFAULT_CONCURRENT: programs('kDefaultConcurrent'),
    MIN_CONCURRENT: programs('kMinConcurrent'),
    MAX_CONCURRENT: programs('kMaxConcurrent'),
  });
  expect([0, 1, 4, 10, 50].map(clampConcurrent)).toEqual([1, 1, 4, 10, 10]);
});
