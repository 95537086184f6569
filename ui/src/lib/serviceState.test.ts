import { describe, expect, it } from 'vitest';
import { stateText } from '../pages/serviceRows';
import { errorStateText, errorText, isErrorState } from './serviceState';
// The cases the program's own tests hold its side of to: what it writes, the page words.
import stateCases from './serviceStateCases.json';

type Case = { state: string; shown: string; error: boolean; text?: string; kind?: string; exit?: unknown };
const cases = (stateCases as { cases: Case[] }).cases;

describe('service states as the program writes them', () => {
  it.each(cases.map((c) => [c.state, c] as const))('%s', (state, c) => {
    expect(stateText(state)).toBe(c.shown);
    expect(isErrorState(state)).toBe(c.error);
    expect(errorStateText(state)).toBe(c.error ? c.shown : null);
    // An error's own text comes back out of the written form unchanged.
    if (c.text !== undefined) expect(errorText(state)).toBe(c.text);
  });

  it('covers every state the program has', () => {
    expect(cases.filter((c) => c.kind).map((c) => c.kind)).toEqual(['Running', 'Stopped', 'Starting', 'Stopping']);
    expect(cases.some((c) => c.exit && c.state.includes('signal'))).toBe(true);
    expect(cases.some((c) => c.exit && c.state.includes('exit code'))).toBe(true);
  });
});
