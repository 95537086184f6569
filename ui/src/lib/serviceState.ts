// A service's state as the back end writes it: "Running", "Stopped", "Starting", "Stopping", or
// Error("text") for a service that failed or ended on its own, the text quoted with backslash
// escapes. The page words the error states instead of showing the raw form.

const ERROR_FORM = /^Error\("((?:[^"\\]|\\.)*)"\)$/s;

/** The text inside Error("…"), unescaped; null when `state` is not an error state of that form. */
export function errorText(state: string): string | null {
  const m = ERROR_FORM.exec(state);
  if (!m) return null;
  return m[1].replace(/\\u\{([0-9a-fA-F]{1,6})\}|\\(.)/gs, (_all, hex: string | undefined, c: string | undefined) => {
    if (hex !== undefined) return String.fromCodePoint(parseInt(hex, 16));
    switch (c) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case '0':
        return '\0';
      default:
        return c ?? '';
    }
  });
}

/** Whether the state is an error: the bare word or the Error("…") form. */
export function isErrorState(state: string): boolean {
  return state === 'Error' || errorText(state) !== null;
}

/**
 * The Chinese wording of an error state: "错误", as the header badge says for it, then how the
 * service ended or the error's own text.
 */
export function errorStateText(state: string): string | null {
  if (state === 'Error') return '错误';
  const text = errorText(state);
  if (text === null) return null;
  const signal = /^signal (\d+)\b/.exec(text);
  if (signal) return `错误（被信号 ${signal[1]} 终止）`;
  const exit = /^exit code (-?\d+)$/.exec(text);
  if (exit) return `错误（退出码 ${exit[1]}）`;
  return text === '' ? '错误' : `错误：${text}`;
}
