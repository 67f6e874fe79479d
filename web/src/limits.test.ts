import { expect, test } from 'vitest';
import { clampConcurrent } from './limits';

test('a chosen limit of downloads is kept within the range', () => {
  expect([0, 1, 4, 10, 50].map(clampConcurrent)).toEqual([1, 1, 4, 10, 10]);
});
