import { describe, expect, it } from 'vitest';
import { parseStoreFailure } from './storeFailure';
// The cases the program's own tests hold its side of to: what it writes, what the page shows.
import failureCases from './storeFailureCases.json';

type Case = { name: string; text: string; shown: { why: string; advice: string[]; commands: string[] } };
const cases = (failureCases as { cases: Case[] }).cases;

describe('an unreadable settings store as the page shows it', () => {
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(parseStoreFailure(c.text)).toEqual(c.shown);
  });

  it.each([
    ['an empty text', '', { why: '', advice: [], commands: [] }],
    ['blank lines and a bare prompt', '\n  why  \n\n$ \n$  chmod 600 x \n', { why: 'why', advice: [], commands: ['chmod 600 x'] }],
    ['two commands', 'why\nwhat\n$ a\n$ b', { why: 'why', advice: ['what'], commands: ['a', 'b'] }],
  ])('%s', (_name, text, shown) => {
    expect(parseStoreFailure(text)).toEqual(shown);
  });
});
