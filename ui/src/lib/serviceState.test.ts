import { describe, expect, it } from 'vitest';
import { errorStateText, errorText, isErrorState } from './serviceState';

describe('error states', () => {
  it.each([
    ['Error("signal 15 (SIGTERM)")', '错误（被信号 15 终止）'],
    ['Error("signal 9 (SIGKILL)")', '错误（被信号 9 终止）'],
    ['Error("signal 64")', '错误（被信号 64 终止）'],
    ['Error("exit code 3")', '错误（退出码 3）'],
    ['Error("port 60000 is \\"taken\\"")', '错误：port 60000 is "taken"'],
    ['Error("a\\\\b\\nc")', '错误：a\\b\nc'],
    ['Error("")', '错误'],
    ['Error', '错误'],
    ['Running', null],
    ['Stopped', null],
    ['Error(signal 15)', null],
    ['Error("unterminated)', null],
  ])('%s -> %s', (state, text) => expect(errorStateText(state)).toBe(text));

  it('reads escapes of control characters', () => {
    expect(errorText('Error("x\\u{1b}y")')).toBe('x\u001by');
  });

  it.each([
    ['Error', true],
    ['Error("exit code 1")', true],
    ['Errors', false],
    ['Running', false],
  ])('%s is an error: %s', (state, yes) => expect(isErrorState(state)).toBe(yes));
});
