import { describe, expect, it } from 'vitest';
import { isNewerVersion, minimumText } from './version';

describe('isNewerVersion', () => {
  it.each([
    ['1.2.9', '1.2.10', true],
    ['1.2.10', '1.2.9', false],
    ['1.2.3', '1.2.3', false],
    ['1.2', '1.2.1', true],
    ['1.2.0', '1.2', false],
    ['0.9.9', '1.0.0', true],
    ['2.0.0', '1.9.9', false],
    // A part that is not a number decides nothing; the next part does.
    ['1.x.1', '1.y.2', true],
    ['1.2.3-beta', '1.2.3', false],
    ['', '0.0.1', true],
  ])('%s -> %s is %s', (current, latest, newer) => {
    expect(isNewerVersion(current, latest)).toBe(newer);
  });
});

describe('minimumText', () => {
  it.each([
    ['22.0.0', '22'],
    ['24.0.0', '24'],
    ['22.12.0', '22.12.0'],
    ['0.5.0', '0.5.0'],
    ['1.0.1', '1.0.1'],
  ])('%s is named %s', (version, text) => {
    expect(minimumText(version)).toBe(text);
  });
});
