// What the installer says when an in-app package cannot be installed: one line naming the package
// and the cause, taken from npm's output (or the back end's own text, such as a time limit), after
// the back end's Chinese lead-in for the kind of failure.

// npm's request lines ("npm http fetch GET … attempt 1 failed with 500"): npm runs at log level
// http, so they stand before its error and only ever tell of one attempt, never why it gave up.
const REQUEST = /^npm http\b/i;

// npm's own error lines, where it says why it gave up.
const ERROR_LINE = /^npm (error|ERR!)/i;

// npm's lines that never say why: codes, system-call names, pointers to its log, hints.
const NOISE: readonly RegExp[] = [
  /^npm (error|ERR!)\s*(code|errno|syscall|path|dest)\b/i,
  /^npm (error|ERR!)\s*$/i,
  /A complete log of this run/i,
  /^npm (error|ERR!)\s*(Note that you can also|You should bug the author|In most cases you or one of)/i,
];

// Lines that name the cause itself.
const CAUSE =
  /(404 Not Found|is not in this registry|could not be found|ENOTFOUND|ECONNREFUSED|ECONNRESET|EIDLETIMEOUT|network aborted|ETIMEDOUT|EAI_AGAIN|EHOSTUNREACH|ENETUNREACH|ENOSPC|no space left|TAR_ENTRY_ERROR|certificate|network|超时|timed out)/i;

const MAX_LENGTH = 240;

function clean(line: string): string {
  return line
    .replace(/^.*\bstderr='/, '')
    .replace(/^npm (error|ERR!|warn|WARN)\s*/i, '')
    .replace(/'$/, '')
    .trim();
}

// The back end's Chinese lead-in that names the kind of failure ("无法连接 npm registry：…"), with
// the commands' own "安装失败: " in front where they add it: the text before a full-width colon at
// the very start, a mark npm itself never writes.
const LEAD_IN = /^([^\n：/\\'"=]{1,48})：/;

// A line as npm wrote it: the back end's "… stderr='" in front of npm's first line taken off.
function unwrapped(line: string): string {
  return line.replace(/^.*\bstderr='/, '');
}

// The line that best says why among `lines`: one naming the cause, else the first that says
// anything.
function pick(lines: readonly string[]): string | undefined {
  const useful = lines.filter((l) => !NOISE.some((re) => re.test(unwrapped(l))) && clean(l) !== '');
  return useful.find((l) => CAUSE.test(l)) ?? useful[0];
}

// The one line of `text` that best says why an install failed, after the lead-in when there is one.
// npm's error lines come first; its request lines are never taken.
export function failureCause(text: string): string {
  const lead = LEAD_IN.exec(text);
  const lines = (lead ? text.slice(lead[0].length) : text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !REQUEST.test(unwrapped(l)));
  const picked = pick(lines.filter((l) => ERROR_LINE.test(unwrapped(l)))) ?? pick(lines) ?? '';
  const cause = clean(picked);
  const line = lead ? (cause ? `${lead[1]}：${cause}` : lead[1]) : cause;
  return line.length > MAX_LENGTH ? `${line.slice(0, MAX_LENGTH - 1)}…` : line;
}

// "<display name> (<package>) 安装失败: <cause>"
export function installFailureLine(displayName: string, packageName: string, text: string): string {
  return `${displayName} (${packageName}) 安装失败: ${failureCause(text) || '未知原因'}`;
}
