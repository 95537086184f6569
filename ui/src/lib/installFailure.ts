// What the installer says when an in-app package cannot be installed: one line naming the package
// and the cause, taken from npm's output (or the back end's own text, such as a time limit), after
// the back end's Chinese lead-in for the kind of failure.

// npm's lines that never say why: codes, system-call names, pointers to its log, hints.
const NOISE: readonly RegExp[] = [
  /^npm (error|ERR!)\s*(code|errno|syscall|path|dest)\b/i,
  /^npm (error|ERR!)\s*$/i,
  /A complete log of this run/i,
  /^npm (error|ERR!)\s*(Note that you can also|You should bug the author|In most cases you or one of)/i,
];

// Lines that name the cause itself.
const CAUSE =
  /(404 Not Found|is not in this registry|ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|EHOSTUNREACH|ENETUNREACH|certificate|network|超时|timed out)/i;

const MAX_LENGTH = 240;

function clean(line: string): string {
  return line
    .replace(/^.*\bstderr='/, '')
    .replace(/^npm (error|ERR!)\s*/i, '')
    .replace(/'$/, '')
    .trim();
}

// The back end's Chinese lead-in that names the kind of failure ("无法连接 npm registry：…"): the
// text before a full-width colon at the very start, a mark npm itself never writes.
const LEAD_IN = /^([^\n：/\\'"=]{1,24})：/;

// The one line of `text` that best says why an install failed, after the lead-in when there is one.
export function failureCause(text: string): string {
  const lead = LEAD_IN.exec(text);
  const lines = (lead ? text.slice(lead[0].length) : text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  const useful = lines.filter((l) => !NOISE.some((re) => re.test(l)));
  const picked = useful.find((l) => CAUSE.test(l)) ?? useful.map(clean).find((l) => l !== '') ?? '';
  const cause = clean(picked);
  const line = lead ? (cause ? `${lead[1]}：${cause}` : lead[1]) : cause;
  return line.length > MAX_LENGTH ? `${line.slice(0, MAX_LENGTH - 1)}…` : line;
}

// "<display name> (<package>) 安装失败: <cause>"
export function installFailureLine(displayName: string, packageName: string, text: string): string {
  return `${displayName} (${packageName}) 安装失败: ${failureCause(text) || '未知原因'}`;
}
