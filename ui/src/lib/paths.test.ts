import { describe, expect, it } from 'vitest';
import { isAbsolutePath, normalizeWorkspacePath } from './paths';

describe('isAbsolutePath', () => {
  const cases: Array<[string, boolean]> = [
    ['/home/user/ws', true],
    ['  /padded  ', true],
    ['C:\\work\\ws', true],
    ['c:/work', true],
    ['D:', true],
    ['D:\\', true],
    ['\\\\server\\share', true],
    ['//server/share', true],
    ['', false],
    ['   ', false],
    ['relative/dir', false],
    ['./ws', false],
    ['..\\ws', false],
    ['~/ws', false],
    ['\\single', false],
    ['1:/x', false],
  ];
  it.each(cases)('%j -> %s', (text, expected) => {
    expect(isAbsolutePath(text)).toBe(expected);
  });
});

describe('normalizeWorkspacePath', () => {
  const cases: Array<[string, string]> = [
    ['"C:\\Users\\me\\ws\\"', 'C:\\Users\\me\\ws'],
    ["'/home/me/ws/'", '/home/me/ws'],
    ['  /home/me/ws//  ', '/home/me/ws'],
    ['D:\\work\\\\/', 'D:\\work'],
    ['/', '/'],
    ['"/"', '/'],
    ['"', ''],
    ['""', ''],
    ['/plain', '/plain'],
    ['""/x""', '"/x"'],
  ];
  it.each(cases)('%j -> %j', (text, expected) => {
    expect(normalizeWorkspacePath(text)).toBe(expected);
  });
});
